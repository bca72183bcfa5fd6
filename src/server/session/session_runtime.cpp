#include "server/session/session_runtime.h"

#include "common/blocking.h"
#include "common/log.h"
#include "common/log_text.h"
#include "common/process_info.h"
#include "common/siphash.h"
#include "common/utf8.h"
#include "server/registry/registry.h"
#include "server/session/audio_thread.h"
#include "server/session/capture_startup.h"
#include "server/session/capture_thread.h"
#include "server/session/captured_frame.h"
#include "server/session/channel.h"
#include "server/session/clipboard_target.h"
#include "server/session/clipboard_transfer.h"
#include "server/session/clipboard_watch.h"
#include "server/session/cursor_watch.h"
#include "server/session/doorbell.h"
#include "server/session/fair_select.h"
#include "server/session/input_command.h"
#include "server/session/input_thread.h"
#include "server/session/quic_media.h"
#include "server/session/session_sound.h"
#include "server/session/worker_threads.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace zephrane::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto transport_log() { return logger("zephrane_server::transport"); }

constexpr StartLimits START_LIMITS{};
constexpr std::size_t FRAMES_CAPACITY = 2;
constexpr std::size_t CLIPBOARD_CAPACITY = 4;
// 160 ms of sound.
constexpr std::size_t AUDIO_CAPACITY = 8;
constexpr std::size_t CURSOR_CAPACITY = 4;
// Client messages waiting for the loop. Small, so that a client flooding the connection is
// held back by TCP instead of growing the server's memory.
constexpr std::size_t INBOX_CAPACITY = 4;

enum class ExitKind { Detach, Close, CompositorGone };

// What the loop waits on, one event per pass.
struct FramesEnded {};
using ClientInput = framing::ReadOutcome;
using SessionEvent = std::variant<CapturedFrame, FramesEnded, ClientInput, protocol::AudioChunk, ClipboardEvent,
                                  protocol::CursorUpdate>;

// The one reader of a session's connection: reads whole frames into the inbox until the
// stream ends, a frame fails, or the session stops taking them. Reads are never cancelled
// half-way through a frame; the session ends this coroutine by closing the connection.
asio::awaitable<void> read_client(framing::FrameReader& reader, BoundedSender<ClientInput> inbox,
                                  std::shared_ptr<Doorbell> space) {
    for (;;) {
        ClientInput input = co_await reader.read();
        const bool last = !input || !input->has_value();
        if (!co_await inbox.async_send(space, std::move(input)) || last) {
            co_return;
        }
    }
}

class Session {
public:
    Session(framing::FramedTransport transport, SessionSettings settings, quic::QuicConnectionPtr quic,
            const asio::any_io_executor& executor)
        : settings_(std::move(settings)),
          quic_(std::move(quic)),
          executor_(executor),
          bell_(std::make_shared<Doorbell>(executor)) {
        auto [reader, writer] = std::move(transport).split();
        reader_.emplace(std::move(reader));
        writer_.emplace(std::move(writer));
    }

    asio::awaitable<std::expected<void, Error>> run() {
        auto started = co_await start();
        if (!started) {
            // The channel ends go with this object: the capture thread ends at its next
            // hand-over, and the compositor (with its record, if written) stays resumable.
            forget_if_compositor_gone();
            co_return started;
        }
        co_await loop();
        co_await shut_down();
        co_return std::expected<void, Error>{};
    }

private:
    // Writes one message. Every message is built in a named variable before it is passed
    // here: g++ 12 can destroy a temporary created inside a co_await expression twice
    // (seen with a message converted to protocol::Message in the call).
    asio::awaitable<framing::WriteOutcome> send(protocol::Message message) {
        return writer_->write(std::move(message));
    }

    // ---- start-up ----

    asio::awaitable<std::expected<void, Error>> start() {
        auto log = transport_log();
        log->info("Client supports codecs: {}", codec_list_text(settings_.codecs));
        start_capture();

        auto waiting_details = wait_for_compositor(*bell_, details_rx_, START_LIMITS.compositor);
        auto details = co_await std::move(waiting_details);
        if (!details) {
            co_return std::unexpected(details.error());
        }
        details_ = std::move(*details);
        details_rx_.reset();

        if (settings_.is_create()) {
            write_record();
        }
        start_input();

        auto waiting_frame = wait_for_first_frame(*bell_, frames_rx_, START_LIMITS.first_frame);
        auto first = co_await std::move(waiting_frame);
        if (!first) {
            co_return std::unexpected(first.error());
        }
        CapturedFrame frame = std::move(*first);
        width_ = frame.width;
        height_ = frame.height;
        codec_ = frame.codec;

        if (quic_) {
            // Opened before SessionReady, so the client may count on it once it reads that.
            auto planes = open_quic_planes(quic_);
            if (!planes) {
                co_return std::unexpected(planes.error());
            }
            planes_ = std::move(*planes);
            audio_datagrams_.emplace(quic_);
        }
        protocol::Message ready_message = protocol::SessionReady{
            .width = width_, .height = height_, .xkb_keymap = std::nullopt, .codec = codec_,
            .session_id = settings_.session_id};
        auto ready = co_await send(std::move(ready_message));
        if (!ready) {
            co_return std::unexpected(Error("failed to send SessionReady", ready.error().to_error()));
        }
        log_banner();
        start_side_workers();

        if (planes_) {
            auto sent = co_await send_video_frame_quic(*planes_, frame);
            if (!sent) {
                co_return std::unexpected(Error("failed to send first frame (QUIC video stream)", sent.error()));
            }
        } else {
            protocol::Message first_message = frame_to_message(std::move(frame));
            auto sent = co_await send(std::move(first_message));
            if (!sent) {
                co_return std::unexpected(Error("failed to send first frame", sent.error().to_error()));
            }
        }
        frames_sent_ = 1;
        co_return std::expected<void, Error>{};
    }

    void start_capture() {
        auto [frames_tx, frames_rx] = make_bounded_queue<CapturedFrame>(FRAMES_CAPACITY, bell_);
        auto [details_tx, details_rx] = make_oneshot<CompositorDetails>(bell_);
        auto [stop_tx, stop_rx] = make_oneshot<StopSignal>();
        auto [resize_tx, resize_rx] = make_work_queue<ResizeRequest>();
        frames_rx_ = std::move(frames_rx);
        details_rx_ = std::move(details_rx);
        resize_tx_ = std::move(resize_tx);

        CaptureSettings capture{
            .start = settings_.start,
            .config = compositor_config(),
            .quality = settings_.quality,
            .tuning = settings_.tuning,
            .codecs = settings_.codecs,
        };
        CaptureChannels channels{std::move(frames_tx), std::move(details_tx), std::move(stop_rx),
                                 std::move(resize_rx), cursor_in_frame_};
        workers_.start([stop = std::move(stop_tx)]() mutable { (void)stop.send(StopSignal{}); },
                       [capture = std::move(capture), channels = std::move(channels)]() mutable {
                           capture_thread(std::move(capture), std::move(channels));
                       });
    }

    compositor::CompositorConfig compositor_config() const {
        if (const auto* create = std::get_if<CreateStart>(&settings_.start)) {
            return {create->mode, create->desktop_shell, settings_.width, settings_.height};
        }
        // Attaching never launches anything: the mode plays no part.
        return {protocol::SessionMode::desktop(), std::nullopt, settings_.width, settings_.height};
    }

    // A new session whose compositor died during start-up (an app that exits at once) can
    // never be resumed: its record, log and anything it started go.
    void forget_if_compositor_gone() {
        if (record_written_ && !ProcessIdentity{details_.pid, details_.start_time}.running()) {
            registry::close(settings_.session_id);
            registry::clipboard_files_cleanup(settings_.session_id);
        }
    }

    void write_record() {
        registry::SessionRecord record{
            .session_id = settings_.session_id,
            .compositor_pid = details_.pid,
            .wayland_display = details_.socket_name,
            .mode = settings_.mode_text,
            .width = settings_.width,
            .height = settings_.height,
            .created_at_unix = registry::now_unix(),
            .audio = settings_.audio,
            .owner = settings_.owner,
            .runtime_dir = details_.runtime_dir,
            .compositor_start_time = details_.start_time,
        };
        if (auto written = registry::write(record); !written) {
            transport_log()->warn("failed to write session registry record: {}", written.error().message());
            return;
        }
        record_written_ = true;
    }

    void start_input() {
        auto [input_tx, input_rx] = make_work_queue<InputCommand>();
        input_tx_ = std::move(input_tx);
        // Its stop signal is a Stop command behind the ones already queued; once the thread
        // has ended, pushing fails and is ignored.
        workers_.start([this] { (void)input_tx_.push(InputCommand{InputCommand::Stop{}}); },
                       [socket = details_.socket_name, runtime = details_.runtime_dir,
                        peer = compositor::CompositorPeer{details_.pid, details_.uid},
                        commands = std::move(input_rx)]() mutable {
                           input_thread(std::move(socket), std::move(runtime), peer, std::move(commands));
                       });
    }

    // The side workers in their fixed order (audio, clipboard, cursor), each one more thread
    // in workers_ and one more source of the loop's selector.
    void start_side_workers() {
        start_audio();
        start_clipboard();
        start_cursor_watch();
    }

    void start_audio() {
        if (!settings_.audio) {
            transport_log()->info("  Audio encoder: disabled (client did not request audio)");
            return;
        }
        auto [audio_tx, audio_rx] = make_bounded_queue<protocol::AudioChunk>(AUDIO_CAPACITY, bell_);
        auto [stop_tx, stop_rx] = make_oneshot<StopSignal>();
        audio_rx_ = std::move(audio_rx);
        AudioSettings audio{settings_.session_id, settings_.owner, details_.runtime_dir};
        workers_.start([stop = std::move(stop_tx)]() mutable { (void)stop.send(StopSignal{}); },
                       [audio = std::move(audio), tx = std::move(audio_tx), rx = std::move(stop_rx)]() mutable {
                           audio_capture_thread(std::move(audio), std::move(tx), std::move(rx));
                       });
        transport_log()->info("  Audio encoder: Opus 48kHz stereo 32kbps");
    }

    void start_clipboard() {
        auto target = clipboard_target_for(settings_.session_id, details_.socket_name, details_.runtime_dir,
                                           settings_.owner);
        if (!target) {
            transport_log()->warn("Clipboard sync disabled: {}", target.error());
            return;
        }
        clipboard_ = std::move(*target);
        auto [events_tx, events_rx] = make_bounded_queue<ClipboardEvent>(CLIPBOARD_CAPACITY, bell_);
        auto [stop_tx, stop_rx] = make_oneshot<StopSignal>();
        clipboard_rx_ = std::move(events_rx);
        workers_.start([stop = std::move(stop_tx)]() mutable { (void)stop.send(StopSignal{}); },
                       [target = *clipboard_, events = std::move(events_tx), stop = std::move(stop_rx),
                        cells = clipboard_fingerprints_]() mutable {
                           clipboard_watch_thread(std::move(target), std::move(events), std::move(stop),
                                                  std::move(cells));
                       });
        transport_log()->info("  Clipboard: bidirectional via wl-clipboard (text + file paste)");
    }

    void start_cursor_watch() {
        auto [updates_tx, updates_rx] = make_bounded_queue<protocol::CursorUpdate>(CURSOR_CAPACITY, bell_);
        auto [stop_tx, stop_rx] = make_oneshot<StopSignal>();
        cursor_rx_ = std::move(updates_rx);
        workers_.start([stop = std::move(stop_tx)]() mutable { (void)stop.send(StopSignal{}); },
                       [socket = details_.socket_name, runtime_dir = details_.runtime_dir,
                        peer = compositor::CompositorPeer{details_.pid, details_.uid},
                        updates = std::move(updates_tx), stop = std::move(stop_rx),
                        in_frame = cursor_in_frame_]() mutable {
                           cursor_watch_thread(std::move(socket), std::move(runtime_dir), peer, std::move(updates),
                                               std::move(stop), std::move(in_frame));
                       });
        transport_log()->info("  Cursor shape sync: client-side-cursor mode only (ext-image-copy-capture-v1)");
    }

    void log_banner() {
        auto log = transport_log();
        log->info("Session {} active", settings_.session_id);
        log->info("  Compositor: headless wlroots on {}", printable(details_.socket_name));
        log->info("  Resolution: {}x{}", width_, height_);
        log->info("  Video codec: {}", codec_.display());
        log->info("  Transport: {}", planes_ ? "QUIC (Q2: split video uni stream + audio datagrams)"
                                             : "single control stream (TCP/TLS/SSH)");
    }

    // ---- the loop ----

    asio::awaitable<void> loop() {
        selector_.emplace(bell_);
        auto& selector = *selector_;
        selector.add_queue(
            std::move(frames_rx_), [](CapturedFrame frame) { return SessionEvent(std::move(frame)); },
            [] { return SessionEvent(FramesEnded{}); });
        if (clipboard_rx_.valid()) {
            selector.add_queue(
                std::move(clipboard_rx_), [](ClipboardEvent event) { return SessionEvent(std::move(event)); },
                [] { return std::optional<SessionEvent>(); });
        }
        // A cursor watch that ended (no cursor capture) is simply no longer waited on.
        selector.add_queue(
            std::move(cursor_rx_), [](protocol::CursorUpdate update) { return SessionEvent(std::move(update)); },
            [] { return std::optional<SessionEvent>(); });

        auto space = std::make_shared<Doorbell>(executor_);
        auto [inbox_tx, inbox_rx] = make_bounded_queue<ClientInput>(INBOX_CAPACITY, bell_, space);
        selector.add_queue(
            std::move(inbox_rx), [](ClientInput input) { return SessionEvent(std::move(input)); },
            [] { return std::optional<SessionEvent>(); });
        start_reader(std::move(inbox_tx), std::move(space));
        if (audio_rx_.valid()) {
            // A closed audio queue (no sound server, say) quietly leaves the session silent.
            selector.add_queue(
                std::move(audio_rx_), [](protocol::AudioChunk chunk) { return SessionEvent(std::move(chunk)); },
                [] { return std::optional<SessionEvent>(); });
        }

        for (;;) {
            SessionEvent event = co_await selector.next();
            auto handling = std::visit([this](auto& item) { return handle(std::move(item)); }, event);
            bool go_on = co_await std::move(handling);
            if (!go_on) {
                break;
            }
        }
    }

    void start_reader(BoundedSender<ClientInput> inbox, std::shared_ptr<Doorbell> space) {
        reader_running_ = true;
        asio::co_spawn(executor_, read_client(*reader_, std::move(inbox), std::move(space)),
                       [this](std::exception_ptr) {
                           reader_running_ = false;
                           reader_done_.ring();
                       });
    }

    // Each handler returns false to leave the loop.

    asio::awaitable<bool> handle(CapturedFrame frame) {
        width_ = frame.width;
        height_ = frame.height;
        if (planes_) {
            auto sent = co_await send_video_frame_quic(*planes_, frame);
            if (!sent) {
                transport_log()->error("Failed to send frame (QUIC video stream): {}", sent.error().message());
                co_return false;
            }
            co_return counted_frame();
        }
        protocol::Message message = frame_to_message(std::move(frame));
        auto sent = co_await send(std::move(message));
        if (!sent) {
            transport_log()->error("Failed to send frame: {}", sent.error().to_string());
            co_return false;
        }
        co_return counted_frame();
    }

    bool counted_frame() {
        if (++frames_sent_ % 30 == 0) {
            transport_log()->debug("Sent frame {}", frames_sent_);
        }
        return true;
    }

    asio::awaitable<bool> handle(protocol::AudioChunk chunk) {
        if (audio_datagrams_) {
            // Over QUIC, sound goes in datagrams: a lost one is never waited for.
            audio_datagrams_->send(chunk);
            co_return true;
        }
        protocol::Message message = std::move(chunk);
        auto forwarding = forward(std::move(message), "audio");
        co_return co_await std::move(forwarding);
    }

    // Sends a worker's item to the client; false (after "Failed to send <what>: ...") when
    // the connection failed, which ends the loop.
    asio::awaitable<bool> forward(protocol::Message message, const char* what) {
        auto sent = co_await send(std::move(message));
        if (!sent) {
            transport_log()->error("Failed to send {}: {}", what, sent.error().to_string());
            co_return false;
        }
        co_return true;
    }

    asio::awaitable<bool> handle(FramesEnded) {
        transport_log()->info("Compositor exited, ending session");
        protocol::Message end = protocol::SessionEnd{"compositor exited"};
        (void)co_await send(std::move(end));
        exit_kind_ = ExitKind::CompositorGone;
        co_return false;
    }

    asio::awaitable<bool> handle(ClipboardEvent event) {
        protocol::Message message = std::holds_alternative<protocol::ClipboardPayload>(event)
                                        ? protocol::Message(protocol::ClipboardData{
                                              std::get<protocol::ClipboardPayload>(std::move(event))})
                                        : protocol::Message(protocol::FileTransferData{
                                              std::get<protocol::FileTransferPayload>(std::move(event))});
        auto forwarding = forward(std::move(message), "clipboard");
        co_return co_await std::move(forwarding);
    }

    asio::awaitable<bool> handle(protocol::CursorUpdate update) {
        protocol::Message message = std::move(update);
        auto forwarding = forward(std::move(message), "cursor update");
        co_return co_await std::move(forwarding);
    }

    asio::awaitable<bool> handle(ClientInput input) {
        if (!input) {
            transport_log()->error("Decode error: {}", printable(input.error().to_string()));
            co_return false;
        }
        if (!input->has_value()) {
            transport_log()->info("Client disconnected");
            co_return false;
        }
        co_return co_await handle_message(std::move(**input));
    }

    asio::awaitable<bool> handle_message(protocol::Message message) {
        auto log = transport_log();
        if (auto command = input_command_for(message, width_, height_)) {
            log_input(message);
            // Fails only once the input thread is gone; the command is then dropped.
            (void)input_tx_.push(std::move(*command));
            co_return true;
        }
        if (const auto* resize = std::get_if<protocol::SessionResize>(&message)) {
            auto size = clamp_resize(resize->width, resize->height);
            log->info("Client requested resize to {}x{}", size.width, size.height);
            (void)resize_tx_.push(size);
        } else if (const auto* end = std::get_if<protocol::SessionEnd>(&message)) {
            log->info("Client ended session: {}", printable(end->reason));
            exit_kind_ = ExitKind::Detach;
            co_return false;
        } else if (const auto* ping = std::get_if<protocol::Ping>(&message)) {
            protocol::Message pong = protocol::Pong{ping->timestamp_us};
            (void)co_await send(std::move(pong));
        } else if (const auto* close = std::get_if<protocol::SessionClose>(&message)) {
            if (close->session_id.empty() || close->session_id == settings_.session_id) {
                log->info("Client closed the active session");
                exit_kind_ = ExitKind::Close;
                co_return false;
            }
        } else if (auto* clip = std::get_if<protocol::ClipboardSend>(&message)) {
            // Remembered before the clipboard is set, so that the watch does not echo it back.
            clipboard_fingerprints_.last_clipboard_hash->store(hash_bytes(clip->data));
            if (clipboard_) {
                asio::post(blocking_pool(), [target = *clipboard_, clip = std::move(*clip)] {
                    set_remote_clipboard(target, clip.mime_type, clip.data);
                });
            }
        } else if (auto* files = std::get_if<protocol::FileTransferSend>(&message)) {
            if (clipboard_) {
                asio::post(blocking_pool(), [target = *clipboard_, files = std::move(*files),
                                             cell = clipboard_fingerprints_.last_file_list_hash] {
                    receive_file_transfer(target, files, cell);
                });
            }
        } else if (const auto* mode = std::get_if<protocol::CursorMode>(&message)) {
            cursor_in_frame_->store(mode->include_cursor_in_frame);
            log->info("Cursor mode: {}",
                      mode->include_cursor_in_frame ? "server-side (in frame)" : "client-side (local render)");
        }
        // Everything else (QualityHint, server-side messages, handshake messages) is ignored.
        co_return true;
    }

    static void log_input(const protocol::Message& message) {
        if (const auto* key = std::get_if<protocol::KeyEvent>(&message)) {
            transport_log()->debug("Key received: scancode={} pressed={}", key->scancode,
                                   key->state == protocol::KeyState::Pressed);
        } else if (const auto* text = std::get_if<protocol::TextInput>(&message)) {
            transport_log()->debug("Text received: {} chars", utf8::count_chars(text->text));
        }
    }

    // ---- shutdown ----

    asio::awaitable<void> shut_down() {
        auto log = transport_log();
        workers_.signal_stop();
        // Dropping the receiving ends after the signals: a worker blocked on a full queue then
        // fails its send and ends, instead of waiting for a loop that is gone.
        selector_.reset();
        co_await off_the_loop([this] {
            workers_.join();
            // The encoders and capture buffers were freed in the workers' own malloc arenas,
            // which keep freed pages: give them back, or a server's memory only ever grows.
            ::malloc_trim(0);
        });
        const std::string& id = settings_.session_id;
        if (exit_kind_ != ExitKind::Detach) {
            // The session's sink lives as long as the session; a detach keeps it.
            co_await off_the_loop([this] {
                release_session_sound(settings_.owner, details_.runtime_dir, settings_.session_id);
            });
        }
        switch (exit_kind_) {
            case ExitKind::Detach:
                log->info("Session {} detached (compositor still running, resumable)", id);
                break;
            case ExitKind::Close:
                registry::close(id);
                remove_clipboard_files();
                log->info("Session {} closed", id);
                break;
            case ExitKind::CompositorGone:
                // What the compositor started may outlive it (and spin without it).
                registry::close(id);
                remove_clipboard_files();
                log->info("Session {} ended (compositor gone)", id);
                break;
        }
        // Ends the reader's pending read; it must be gone before its FrameReader is.
        writer_->close();
        while (reader_running_) {
            co_await reader_done_.wait();
        }
    }

    void remove_clipboard_files() {
        if (clipboard_) {
            remove_received_files(*clipboard_);
        } else {
            registry::clipboard_files_cleanup(settings_.session_id);
        }
    }

    // Blocking work of the shutdown (joining workers, which blocks until each has seen its
    // signal; unloading the session's sink) runs on a helper thread, so that the
    // connection's thread keeps serving other connections meanwhile.
    template <class Job>
    asio::awaitable<void> off_the_loop(Job job) {
        auto joined = std::make_shared<std::atomic<bool>>(false);
        auto bell = std::make_shared<Doorbell>(executor_);
        std::thread joiner([&job, joined, bell] {
            job();
            joined->store(true);
            bell->ring();
        });
        while (!joined->load()) {
            co_await bell->wait();
        }
        joiner.join();
    }

    SessionSettings settings_;
    quic::QuicConnectionPtr quic_;
    std::optional<QuicPlanes> planes_;  // QUIC media delivery, once the video stream is open
    std::optional<AudioDatagramSender> audio_datagrams_;  // with planes_: the sound's path
    asio::any_io_executor executor_;
    std::shared_ptr<Doorbell> bell_;
    std::optional<framing::FrameReader> reader_;
    std::optional<framing::FrameWriter> writer_;

    BoundedReceiver<CapturedFrame> frames_rx_{nullptr};
    BoundedReceiver<protocol::AudioChunk> audio_rx_{nullptr};
    OneShotReceiver<CompositorDetails> details_rx_{nullptr};
    WorkSender<ResizeRequest> resize_tx_{nullptr};
    WorkSender<InputCommand> input_tx_{nullptr};
    BoundedReceiver<protocol::CursorUpdate> cursor_rx_{nullptr};
    std::shared_ptr<std::atomic<bool>> cursor_in_frame_ = std::make_shared<std::atomic<bool>>(false);
    // Read by the clipboard watch, so that it does not send a client's own clipboard back.
    ClipboardFingerprints clipboard_fingerprints_;
    std::optional<ClipboardTarget> clipboard_;
    BoundedReceiver<ClipboardEvent> clipboard_rx_{nullptr};
    WorkerThreads workers_;
    std::optional<FairSelector<SessionEvent>> selector_;

    CompositorDetails details_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    protocol::VideoCodec codec_ = protocol::VideoCodec::H264;
    uint64_t frames_sent_ = 0;
    ExitKind exit_kind_ = ExitKind::Detach;
    bool record_written_ = false;

    bool reader_running_ = false;
    Doorbell reader_done_{executor_};
};

asio::awaitable<std::expected<void, Error>> session_main(framing::FramedTransport transport, SessionSettings settings,
                                                         quic::QuicConnectionPtr quic) {
    auto executor = co_await asio::this_coro::executor;
    Session session(std::move(transport), std::move(settings), std::move(quic), executor);
    co_return co_await session.run();
}

}  // namespace

asio::awaitable<std::expected<void, Error>> run_session_runtime(framing::FramedTransport transport,
                                                                SessionSettings settings,
                                                                quic::QuicConnectionPtr quic) {
    // The session and its client reader run on the connection's executor (a strand), so
    // reads and writes on the connection never run in parallel.
    auto executor = transport.get_executor();
    auto session = session_main(std::move(transport), std::move(settings), std::move(quic));
    auto running = asio::co_spawn(executor, std::move(session), asio::use_awaitable);
    co_return co_await std::move(running);
}

}  // namespace zephrane::server
