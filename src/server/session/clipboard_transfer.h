#pragma once
// What the client puts on the remote clipboard: text (ClipboardSend) and files
// (FileTransferSend). Both are blocking jobs, run on the blocking pool so that the session
// loop never waits for wl-copy.
#include "protocol/messages.h"
#include "server/session/clipboard_target.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zephrane::server {

// Offers `data` on the remote clipboard as `mime_type` ("text/plain" when empty) through
// wl-copy. Failures are logged, never returned.
void set_remote_clipboard(const ClipboardTarget& target, std::string mime_type, const protocol::Bytes& data);

// Stores the files in a new scratch directory of the session (with the session user's
// rights) and offers them on the remote clipboard as a text/uri-list. The list's
// fingerprint goes into `last_file_list_hash` before the clipboard is set, so that the
// clipboard watch does not send the files back. A batch over the 12 MiB cap is refused whole.
void receive_file_transfer(const ClipboardTarget& target, const protocol::FileTransferPayload& payload,
                           const std::shared_ptr<std::atomic<std::uint64_t>>& last_file_list_hash);

}  // namespace zephrane::server
