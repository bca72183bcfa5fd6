#pragma once
// Keeping the local clipboard and the session's in step, for text: the local clipboard goes
// to the session when the window gains the focus after it changed; the session's changes are
// put on the local clipboard. Text that came from one side is not sent back to it.
#include "protocol/messages.h"

#include <optional>
#include <string>

namespace zephrane::client::viewer {

class ClipboardSync {
public:
    // The window gained the focus and the local clipboard holds `local` (nullopt: no text):
    // the message to send, when the text is new to the session.
    std::optional<protocol::ClipboardSend> focus_gained(const std::optional<std::string>& local);
    // The session's clipboard changed: the text to put on the local clipboard, or nullopt
    // for anything that is not text. Text stops at a NUL character, which local clipboards
    // cannot hold.
    std::optional<std::string> remote_changed(const protocol::ClipboardData& data);

private:
    std::optional<std::string> shared_;  // the text both sides hold, as far as we know
};

}  // namespace zephrane::client::viewer
