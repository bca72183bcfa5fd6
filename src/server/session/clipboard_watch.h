#pragma once
// The clipboard watch of a session: a worker thread that polls the remote clipboard with
// wl-paste every 500 ms and hands each change (text, or the files of a text/uri-list) to
// the session loop, which sends it to the client. Content that the client itself just put
// there (its fingerprint is in the shared cells) is not sent back.
#include "protocol/messages.h"
#include "server/session/channel.h"
#include "server/session/clipboard_target.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

namespace zephrane::server {

// A change of the remote clipboard: text (sent as ClipboardData) or files (FileTransferData).
using ClipboardEvent = std::variant<protocol::ClipboardPayload, protocol::FileTransferPayload>;

// The fingerprints (hash_bytes) of what the client last put on the remote clipboard: its
// text, stored by the session loop, and the uri-list of its files, stored by
// receive_file_transfer. The watch only reads them.
struct ClipboardFingerprints {
    std::shared_ptr<std::atomic<std::uint64_t>> last_clipboard_hash = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> last_file_list_hash = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The thread's body. Ends at the stop signal, when the session no longer takes events, or at
// once when wl-paste cannot be started.
void clipboard_watch_thread(ClipboardTarget target, BoundedSender<ClipboardEvent> events,
                            OneShotReceiver<StopSignal> stop, ClipboardFingerprints fingerprints);

}  // namespace zephrane::server
