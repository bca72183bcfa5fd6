/*
 * Opens and drives a client's message connection over one of three transports: a spawned shell
 * command on a socket pair, TCP with or without TLS, or QUIC. open() builds a State that holds the
 * event loop, the byte stream and a frame reader and writer over it. send() and receive() each
 * start a coroutine with State::start and block in State::wait until its future is ready. For TCP
 * and commands, the caller's thread runs the loop. For QUIC, a background thread runs it, and a
 * coroutine queues video frames that receive() hands out after SessionReady.
 */
#include "client/connection.h"

#include "common/unique_fd.h"
#include "framing/byte_stream.h"
#include "framing/framed_transport.h"
#include "protocol/errors.h"
#include "protocol/quic_media.h"
#include "quic/quic_client.h"
#include "quic/quic_stream.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

// Passed to posix_spawn so the shell command inherits this process's environment.
extern char** environ;

namespace zephrane::client {
namespace {

using Clock = std::chrono::steady_clock;

// Serves both as the timeout error's text and as the key is_receive_timeout compares against.
constexpr const char* RECEIVE_TIMED_OUT = "timed out waiting for a message";

// Appends the system's description of err to what.
Error system_error(const std::string& what, int err) {
    return Error(what + ": " + std::error_code(err, std::system_category()).message());
}

template <typename T>
bool is_ready(const std::future<T>& future) {
    // A zero-length wait, so this checks the future without blocking.
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs the event loop until done() holds; false when the deadline passed first.
template <typename Done>
bool run_until(asio::io_context& io, Done done, std::optional<Clock::time_point> deadline) {
    // A loop that ran out of work stays stopped and run_one would return 0 at once; restart() is
    // needed before it can run handlers again.
    while (!done()) {
        if (io.stopped()) {
            io.restart();
        }
        // One handler at a time, so done() is checked again after every completion.
        std::size_t ran = deadline ? io.run_one_until(*deadline) : io.run_one();
        // A zero return before the deadline only means the loop had no work, so the loop goes
        // round again; at the deadline done() still decides, so a result that became ready just
        // then counts.
        if (ran == 0 && deadline && Clock::now() >= *deadline) {
            return done();
        }
    }
    return true;
}


// posix_spawn file actions, destroyed on every path.
class SpawnActions {
public:
    // ok_ stays false when init fails, so the destructor never destroys an action set that was
    // never initialised.
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // Whether init and every action added so far succeeded.
    bool ok() const { return ok_; }
    // Once a step has failed, later dup2 calls are skipped and ok() keeps reporting the failure.
    void dup2(int fd, int target) { ok_ = ok_ && ::posix_spawn_file_actions_adddup2(&actions_, fd, target) == 0; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

// The child of a CommandTarget: /bin/sh -c command with its standard input and output on
// one end of a local socket pair. A socket rather than pipes, so that our writes are sends
// that fail with EPIPE once the command has gone instead of raising SIGPIPE.
struct SpawnedCommand {
    pid_t pid;
    UniqueFd socket;  // our end
};

std::expected<SpawnedCommand, Error> spawn_command(const std::string& command) {
    int ends[2];
    // SOCK_CLOEXEC keeps both ends out of the child except through the dup2 actions, and dup2
    // clears that flag on the new descriptors 0 and 1.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return std::unexpected(system_error("socketpair", errno));
    }
    UniqueFd ours(ends[0]);
    // theirs is closed when this function returns, so only the child holds that end; closing ours
    // later gives the command end of input.
    UniqueFd theirs(ends[1]);
    SpawnActions actions;
    actions.dup2(theirs.get(), STDIN_FILENO);
    actions.dup2(theirs.get(), STDOUT_FILENO);
    if (!actions.ok()) {
        return std::unexpected(Error("failed to start '" + command + "': cannot set up its standard input and output"));
    }
    // argv needs non-const char*, and these locals supply writable buffers that live through the
    // posix_spawn call.
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    std::string text = command;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", actions.get(), nullptr, argv, environ);
    // posix_spawn returns its error number rather than setting errno.
    if (rc != 0) {
        return std::unexpected(system_error("failed to start '" + command + "'", rc));
    }
    return SpawnedCommand{pid, std::move(ours)};
}

// Waits a little for the command to exit after its socket was closed, then kills it.
void reap(pid_t pid) {
    // Polls rather than blocks, so a command that ignores its closed input gets at most 5 s before
    // SIGKILL.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // Any waitpid failure other than EINTR, such as no such child, also ends the wait because
        // there is nothing left to collect.
        if (done == pid || (done < 0 && errno != EINTR)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    // After SIGKILL a blocking waitpid collects the exit status, so no zombie is left.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::expected<std::unique_ptr<asio::ssl::context>, Error> client_tls_context(const TlsOptions& options) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    std::error_code ec;
    // accept_any turns verification off entirely; otherwise a given trust_cert is loaded in place
    // of the system's default certificate paths.
    if (options.accept_any) {
        context->set_verify_mode(asio::ssl::verify_none, ec);
    } else {
        context->set_verify_mode(asio::ssl::verify_peer, ec);
        if (!ec && options.trust_cert) {
            context->load_verify_file(options.trust_cert->string(), ec);
            if (ec) {
                return std::unexpected(Error("cannot load certificate " + options.trust_cert->string() + ": " +
                                             ec.message()));
            }
        } else if (!ec) {
            context->set_default_verify_paths(ec);
        }
    }
    // A load failure has already returned above, so ec can only come from set_verify_mode or
    // set_default_verify_paths.
    if (ec) {
        return std::unexpected(Error("TLS set-up failed: " + ec.message()));
    }
    return context;
}

// Video records read ahead of receive(): a few, so that a client that stops taking frames
// holds the server back through QUIC flow control instead of growing this queue.
constexpr std::size_t VIDEO_BACKLOG = 4;

}  // namespace

// Everything a Connection owns, kept behind a unique_ptr so that Connection can move while
// coroutines and handlers keep pointing at a State whose address does not change.
struct Connection::State {
    // The loop for TCP, TLS and command streams, run on the caller's thread inside wait() and
    // shut().
    asio::io_context io;
    std::unique_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    std::shared_ptr<framing::ByteStream> stream;
    std::optional<framing::FrameReader> reader;
    std::optional<framing::FrameWriter> writer;
    // A read started by receive() that can outlive a timed-out call; the next receive() waits on
    // it again instead of starting a second read.
    std::optional<std::future<framing::ReadOutcome>> pending_read;
    // Keeps quic_io->run() from returning while idle; stop_quic_thread resets it so the loop can
    // end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> quic_work;
    // The pid of the command's shell, or -1 when there is none; shut() collects it.
    pid_t child = -1;
    std::string local_address;
    // QUIC only: the connection runs on an event loop of its own, on a background thread,
    // so that it acknowledges packets at once even while the caller decodes a frame (the
    // server's congestion control waits for those acknowledgements). Results reach the
    // caller under quic_mutex.
    quic::QuicConnectionPtr quic;
    std::optional<asio::io_context> quic_io;
    std::thread quic_thread;
    std::mutex quic_mutex;
    std::condition_variable quic_changed;
    // Guarded by quic_mutex: read_video fills it on the QUIC thread and receive() drains it on the
    // caller's thread.
    std::deque<protocol::Message> video;  // frames read from the video stream
    // read_video parks on this with an unlimited expiry while the queue is full; a cancel() from
    // receive() or shut() wakes it.
    std::optional<asio::steady_timer> video_space;
    // Frames are handed out only after SessionReady: the server sends them right behind it,
    // on another stream, so they can arrive first.
    bool session_ready = false;
    // Atomic because shut() sets it on the caller's thread while read_video reads it on the QUIC
    // thread.
    std::atomic<bool> shutting = false;

    // Where the stream's operations run.
    asio::any_io_executor executor() { return stream ? stream->get_executor() : io.get_executor(); }

    // Runs a task on the stream's executor; the future is ready when it has finished.
    template <typename T>
    std::future<T> start(asio::awaitable<T> task) {
        // Shared so that the completion handler, which can run after start() returns, keeps the
        // promise alive.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(executor(), std::move(task), [this, promise](std::exception_ptr failure, T value) {
            if (failure) {
                promise->set_exception(failure);
            } else {
                promise->set_value(std::move(value));
            }
            // The notify is made under quic_mutex so it cannot slip in between a waiter's check of
            // done() and its sleep.
            std::lock_guard lock(quic_mutex);
            quic_changed.notify_all();
        });
        return future;
    }

    // Waits until done() holds; false when the deadline passed first. Without QUIC the
    // caller's thread runs the event loop meanwhile.
    template <typename Done>
    bool wait(Done done, std::optional<Clock::time_point> deadline) {
        // A joinable quic_thread means the background loop does all the I/O, so this thread only
        // sleeps on the condition variable.
        if (!quic_thread.joinable()) {
            return run_until(io, done, deadline);
        }
        std::unique_lock lock(quic_mutex);
        if (deadline) {
            // done() is checked again under quic_mutex on every notify, and its value at the
            // deadline is what gets returned.
            return quic_changed.wait_until(lock, *deadline, done);
        }
        quic_changed.wait(lock, done);
        return true;
    }

    // Waits with no deadline, and future.get() rethrows any exception the coroutine ended with.
    template <typename T>
    T finish(asio::awaitable<T> task) {
        auto future = start(std::move(task));
        wait([&] { return is_ready(future); }, std::nullopt);
        return future.get();
    }

    // The reader and writer share this stream, and both are replaced along with it.
    void attach(std::shared_ptr<framing::ByteStream> s) {
        stream = std::move(s);
        reader.emplace(stream);
        writer.emplace(stream);
    }

    void shut() {
        // Set before the cancel below, so that read_video, once woken, sees it and returns instead
        // of waiting for space again.
        shutting = true;
        if (quic) {
            // The timer belongs to the QUIC loop, so the cancel is posted there rather than made
            // from this thread.
            asio::post(quic->get_executor(), [this] { video_space->cancel(); });
        }
        if (quic_thread.joinable()) {
            stop_quic_thread();
        }
        if (stream) {
            stream->close();
            // Let operations still pending finish with their "aborted" errors.
            io.restart();
            // run() returns once the handlers of the operations still pending on io have
            // completed; restart() comes first because an earlier run may have left io stopped.
            io.run();
            // Dropped only after the loop has drained, so no outstanding handler can still refer
            // to them.
            pending_read.reset();
            reader.reset();
            writer.reset();
            stream.reset();
            video.clear();
            quic.reset();
        }
        // Done last, so the command already has end of input on its socket before reap() starts
        // waiting.
        if (child > 0) {
            reap(child);
            child = -1;
        }
    }

    // Destruction shuts the connection down the same way close() does.
    ~State() { shut(); }

    // Closes the connection and lets its loop finish (the close waits a moment for data in
    // flight to be acknowledged); a loop that does not finish in time is stopped.
    void stop_quic_thread() {
        // Closing the stream lets the QUIC loop carry out the close before it runs out of work.
        if (stream) {
            stream->close();
        }
        auto finished = std::make_shared<std::promise<void>>();
        auto done = finished->get_future();
        asio::post(*quic_io, [] {});
        // The join runs on a helper thread so that this thread can bound it with a 5 s wait.
        std::thread waiter([this, finished] {
            quic_thread.join();
            finished->set_value();
        });
        // Without the work guard, quic_io->run() returns once the close has finished.
        quic_work.reset();
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // stop() makes run() return early, which lets the waiter's join complete.
            quic_io->stop();
        }
        waiter.join();
    }

    // read_some can return fewer bytes than asked, so this loops; an error or a 0-byte read at the
    // end of the stream gives false.
    asio::awaitable<bool> read_exact(quic::StreamId id, std::span<std::uint8_t> out) {
        while (!out.empty()) {
            auto n = co_await quic->read_some(id, out);
            if (!n || *n == 0) {
                co_return false;
            }
            out = out.subspan(*n);
        }
        co_return true;
    }

    // QUIC: the handshake, then the control stream this client opens.
    std::expected<void, Error> open_quic(const QuicTarget& target) {
        // The loop thread starts before connecting so the handshake coroutine has a thread to run
        // on; the work guard keeps that loop alive while it is idle.
        quic_io.emplace();
        quic_work.emplace(asio::make_work_guard(*quic_io));
        quic_thread = std::thread([this] { quic_io->run(); });
        quic::QuicClientOptions options{target.host, target.port, target.tls.trust_cert, target.tls.accept_any};
        auto connecting = asio::co_spawn(*quic_io, quic::connect_quic(std::move(options)), asio::use_future);
        // Blocks the caller until the handshake has finished on the background thread.
        auto connected = connecting.get();
        if (!connected) {
            return std::unexpected(connected.error());
        }
        quic = connected->connection;
        // Made on the QUIC executor because read_video waits on it there.
        video_space.emplace(quic->get_executor());
        local_address = connected->local_address;
        // open_bidi_stream is called from a coroutine on the QUIC executor, so the connection is
        // only used from its own thread; .get() waits for the result.
        auto control = asio::co_spawn(
                            quic->get_executor(),
                            [](quic::QuicConnectionPtr connection)
                                -> asio::awaitable<std::expected<quic::StreamId, std::error_code>> {
                                co_return connection->open_bidi_stream();
                            }(quic),
                            asio::use_future)
                            .get();
        if (!control) {
            return std::unexpected(Error("cannot open the QUIC control stream: " + control.error().message()));
        }
        attach(std::make_shared<quic::QuicStream>(quic, *control));
        // Started only once the control stream exists; it runs detached until the video stream
        // ends, a record is malformed or shutdown begins.
        asio::co_spawn(quic->get_executor(), read_video(), asio::detached);
        return {};
    }

    bool backlog_full() {
        std::lock_guard lock(quic_mutex);
        return video.size() >= VIDEO_BACKLOG;
    }

    // Turns the records of the server's video stream into VideoFrame messages for receive().
    // A malformed record ends the connection: nothing after it can be trusted.
    asio::awaitable<void> read_video() {
        // Only the first unidirectional stream the server opens is read as video.
        auto id = co_await quic->accept_uni_stream();
        if (!id) {
            co_return;
        }
        std::array<std::uint8_t, protocol::VIDEO_RECORD_HEADER_LEN> header_bytes;
        for (;;) {
            if (!co_await read_exact(*id, header_bytes)) {
                co_return;
            }
            auto header = protocol::decode_video_record_header(header_bytes);
            // An oversized length closes the connection before any buffer is allocated for it.
            if (!header || header->length > protocol::MAX_PAYLOAD_LEN) {
                quic->close();
                co_return;
            }
            protocol::Bytes data(header->length);
            if (!co_await read_exact(*id, data)) {
                co_return;
            }
            // Back-pressure: with VIDEO_BACKLOG (4) frames queued, the record just read is held
            // here and no more are read, so QUIC flow control eventually holds the server back.
            while (!shutting && backlog_full()) {
                // An expiry of max means the wait ends only through cancel(), and the error of the
                // cancelled wait is ignored.
                video_space->expires_at(asio::steady_timer::time_point::max());
                (void)co_await video_space->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            if (shutting) {
                co_return;
            }
            // The notify wakes a receive() that is waiting in wait() for video_ready.
            std::lock_guard lock(quic_mutex);
            video.push_back(protocol::video_frame_from_record(*header, std::move(data)));
            quic_changed.notify_all();
        }
    }
};

namespace {

// A colon marks an IPv6 literal, which needs brackets before the port; for example, ::1 and 443
// give [::1]:443.
std::string host_port(const std::string& host, std::uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string describe(const Target& target) {
    if (const auto* tcp = std::get_if<TcpTarget>(&target)) {
        return host_port(tcp->host, tcp->port);
    }
    if (const auto* quic = std::get_if<QuicTarget>(&target)) {
        return host_port(quic->host, quic->port) + " (QUIC)";
    }
    // A command target is shown as its command in single quotes.
    return "'" + std::get<CommandTarget>(target).command + "'";
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr<State> requires.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Error> Connection::open(const Target& target) {
    auto state = std::make_unique<State>();
    if (const auto* command = std::get_if<CommandTarget>(&target)) {
        auto spawned = spawn_command(command->command);
        if (!spawned) {
            return std::unexpected(spawned.error());
        }
        state->child = spawned->pid;
        std::error_code ec;
        asio::local::stream_protocol::socket socket(state->io);
        // assign() adopts the descriptor, and the UniqueFd gives up ownership only after that
        // succeeds, so a failed assign still closes it.
        socket.assign(asio::local::stream_protocol(), spawned->socket.get(), ec);
        if (ec) {
            return std::unexpected(Error("cannot use the socket of '" + command->command + "': " + ec.message()));
        }
        spawned->socket.release();
        state->attach(std::make_shared<framing::LocalStream>(std::move(socket)));
        return Connection(std::move(state));
    }
    if (const auto* quic = std::get_if<QuicTarget>(&target)) {
        if (auto opened = state->open_quic(*quic); !opened) {
            return std::unexpected(opened.error());
        }
        return Connection(std::move(state));
    }

    const auto& tcp = std::get<TcpTarget>(target);
    const std::string where = describe(target);
    asio::ip::tcp::resolver resolver(state->io);
    std::error_code ec;
    // Resolving and connecting both run synchronously on the caller's thread; asio::connect tries
    // each resolved endpoint in turn.
    auto endpoints = resolver.resolve(tcp.host, std::to_string(tcp.port), ec);
    if (ec) {
        return std::unexpected(Error("cannot resolve " + tcp.host + ": " + ec.message()));
    }
    asio::ip::tcp::socket socket(state->io);
    asio::connect(socket, endpoints, ec);
    if (ec) {
        return std::unexpected(Error("cannot connect to " + where + ": " + ec.message()));
    }
    // Failing to learn the local endpoint is not fatal; local_address just stays empty.
    if (auto local = socket.local_endpoint(ec); !ec) {
        auto address = local.address().to_string();
        state->local_address = (local.address().is_v6() ? "[" + address + "]" : address) + ":" +
                               std::to_string(local.port());
    }
    if (!tcp.tls) {
        state->attach(std::make_shared<framing::TcpStream>(std::move(socket)));
        return Connection(std::move(state));
    }

    auto context = client_tls_context(*tcp.tls);
    if (!context) {
        return std::unexpected(context.error());
    }
    state->tls = std::move(*context);
    asio::ssl::stream<asio::ip::tcp::socket> tls_stream(std::move(socket), *state->tls);
    // The host name is checked only when verification is on; with accept_any, any certificate and
    // any name pass.
    if (!tcp.tls->accept_any) {
        tls_stream.set_verify_callback(asio::ssl::host_name_verification(tcp.host));
    }
    std::error_code addr_ec;
    (void)asio::ip::make_address(tcp.host, addr_ec);
    if (addr_ec) {
        // Server name indication only for names, never for address literals.
        SSL_set_tlsext_host_name(tls_stream.native_handle(), tcp.host.c_str());
    }
    tls_stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
        return std::unexpected(Error("TLS handshake with " + where + " failed: " + ec.message()));
    }
    state->attach(std::make_shared<framing::TlsStream>(std::move(tls_stream)));
    return Connection(std::move(state));
}

std::expected<void, Error> Connection::send(protocol::Message message) {
    // shut() resets writer, so a closed connection gets the same error as a moved-from one.
    if (!state_ || !state_->writer) {
        return std::unexpected(Error("connection is closed"));
    }
    auto written = state_->finish(state_->writer->write(std::move(message)));
    if (!written) {
        return std::unexpected(Error("failed to send message", written.error().to_error()));
    }
    return {};
}

std::expected<void, Error> Connection::send_raw(std::span<const std::uint8_t> bytes) {
    if (!state_ || !state_->stream) {
        return std::unexpected(Error("connection is closed"));
    }
    auto written = state_->finish(state_->stream->write_all(bytes));
    if (!written) {
        return std::unexpected(Error("failed to send bytes: " + written.error().message()));
    }
    return {};
}

std::expected<std::optional<protocol::Message>, Error> Connection::receive(
    std::optional<std::chrono::milliseconds> timeout) {
    if (!state_ || !state_->reader) {
        return std::unexpected(Error("connection is closed"));
    }
    // Reuses a read left pending by an earlier timed-out call, so no message is lost and no two
    // reads run at once.
    if (!state_->pending_read) {
        state_->pending_read = state_->start(state_->reader->read());
    }
    std::optional<Clock::time_point> deadline;
    if (timeout) {
        deadline = Clock::now() + *timeout;
    }
    auto& state = *state_;
    // Frames are held back until SessionReady has passed through this function.
    auto video_ready = [&] { return state.session_ready && !state.video.empty(); };
    if (!state.wait([&] { return is_ready(*state.pending_read) || video_ready(); }, deadline)) {
        return std::unexpected(Error(RECEIVE_TIMED_OUT));
    }
    // Control messages first; a video frame when the control stream has nothing.
    if (!is_ready(*state.pending_read)) {
        // Only reached when the wait ended on video_ready, so the queue is non-empty and the
        // connection is QUIC.
        std::unique_lock lock(state.quic_mutex);
        protocol::Message frame = std::move(state.video.front());
        state.video.pop_front();
        lock.unlock();
        // Wakes read_video, which may be parked because the queue was full.
        asio::post(state.quic->get_executor(), [&state] { state.video_space->cancel(); });
        return frame;
    }
    // get() rethrows an exception from the read coroutine; clearing pending_read makes the next
    // call start a fresh read.
    auto outcome = state_->pending_read->get();
    state_->pending_read.reset();
    if (!outcome) {
        return std::unexpected(outcome.error().to_error());
    }
    // A nullopt outcome means the end of the stream and is passed on as an empty optional.
    if (*outcome && std::holds_alternative<protocol::SessionReady>(**outcome)) {
        // From here on, receive() also hands out the queued video frames, including any that
        // arrived before SessionReady.
        state.session_ready = true;
    }
    return std::move(*outcome);
}

// Matches only the plain timeout error made above; an error with the same text but a cause does
// not count.
bool is_receive_timeout(const Error& error) { return error.message() == RECEIVE_TIMED_OUT && !error.cause(); }

const std::string& Connection::local_address() const {
    // A static empty string lets a moved-from Connection still return a reference.
    static const std::string none;
    return state_ ? state_->local_address : none;
}

void Connection::close() {
    if (state_) {
        state_->shut();
    }
}

}  // namespace zephrane::client
