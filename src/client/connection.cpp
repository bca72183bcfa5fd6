#include "client/connection.h"

#include "server/transport/byte_stream.h"
#include "server/transport/framed_transport.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

extern char** environ;

namespace zephrane::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* RECEIVE_TIMED_OUT = "timed out waiting for a message";

Error system_error(const std::string& what, int err) {
    return Error(what + ": " + std::error_code(err, std::system_category()).message());
}

// Runs the event loop until the future is ready; false when the deadline passed first.
template <typename T>
bool run_until_ready(asio::io_context& io, std::future<T>& future, std::optional<Clock::time_point> deadline) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.stopped()) {
            io.restart();
        }
        std::size_t ran = deadline ? io.run_one_until(*deadline) : io.run_one();
        if (ran == 0 && deadline && Clock::now() >= *deadline) {
            return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }
    }
    return true;
}

// The child of a CommandTarget: /bin/sh -c command with its standard input and output on
// two pipes. Returns the child's pid and our ends (read from child, write to child).
struct SpawnedCommand {
    pid_t pid;
    int from_child;
    int to_child;
};

std::expected<SpawnedCommand, Error> spawn_command(const std::string& command) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
        return std::unexpected(system_error("pipe", errno));
    }
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return std::unexpected(system_error("pipe", err));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    std::string text = command;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return std::unexpected(system_error("failed to start '" + command + "'", rc));
    }
    return SpawnedCommand{pid, from_child[0], to_child[1]};
}

// Waits a little for the command to exit after its pipes were closed, then kills it.
void reap(pid_t pid) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::expected<std::unique_ptr<asio::ssl::context>, Error> client_tls_context(const TlsOptions& options) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    std::error_code ec;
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
    if (ec) {
        return std::unexpected(Error("TLS set-up failed: " + ec.message()));
    }
    return context;
}

}  // namespace

struct Connection::State {
    asio::io_context io;
    std::unique_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    std::shared_ptr<server::ByteStream> stream;
    std::optional<server::FrameReader> reader;
    std::optional<server::FrameWriter> writer;
    std::optional<std::future<server::ReadOutcome>> pending_read;
    pid_t child = -1;
    std::string local_address;

    void attach(std::shared_ptr<server::ByteStream> s) {
        stream = std::move(s);
        reader.emplace(stream);
        writer.emplace(stream);
    }

    void shut() {
        if (stream) {
            stream->close();
            // Let operations still pending finish with their "aborted" errors.
            io.restart();
            io.run();
            pending_read.reset();
            reader.reset();
            writer.reset();
            stream.reset();
        }
        if (child > 0) {
            reap(child);
            child = -1;
        }
    }

    ~State() { shut(); }
};

std::string describe(const Target& target) {
    if (const auto* tcp = std::get_if<TcpTarget>(&target)) {
        bool v6 = tcp->host.find(':') != std::string::npos;
        return (v6 ? "[" + tcp->host + "]" : tcp->host) + ":" + std::to_string(tcp->port);
    }
    return "'" + std::get<CommandTarget>(target).command + "'";
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Error> Connection::open(const Target& target) {
    auto state = std::make_unique<State>();
    if (const auto* command = std::get_if<CommandTarget>(&target)) {
        // A command that exits early must not kill us with SIGPIPE on our next write.
        ::signal(SIGPIPE, SIG_IGN);
        auto spawned = spawn_command(command->command);
        if (!spawned) {
            return std::unexpected(spawned.error());
        }
        state->child = spawned->pid;
        state->attach(std::make_shared<server::PipeStream>(state->io.get_executor(), spawned->from_child,
                                                           spawned->to_child));
        return Connection(std::move(state));
    }

    const auto& tcp = std::get<TcpTarget>(target);
    const std::string where = describe(target);
    asio::ip::tcp::resolver resolver(state->io);
    std::error_code ec;
    auto endpoints = resolver.resolve(tcp.host, std::to_string(tcp.port), ec);
    if (ec) {
        return std::unexpected(Error("cannot resolve " + tcp.host + ": " + ec.message()));
    }
    asio::ip::tcp::socket socket(state->io);
    asio::connect(socket, endpoints, ec);
    if (ec) {
        return std::unexpected(Error("cannot connect to " + where + ": " + ec.message()));
    }
    if (auto local = socket.local_endpoint(ec); !ec) {
        auto address = local.address().to_string();
        state->local_address = (local.address().is_v6() ? "[" + address + "]" : address) + ":" +
                               std::to_string(local.port());
    }
    if (!tcp.tls) {
        state->attach(std::make_shared<server::TcpStream>(std::move(socket)));
        return Connection(std::move(state));
    }

    auto context = client_tls_context(*tcp.tls);
    if (!context) {
        return std::unexpected(context.error());
    }
    state->tls = std::move(*context);
    asio::ssl::stream<asio::ip::tcp::socket> tls_stream(std::move(socket), *state->tls);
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
    state->attach(std::make_shared<server::TlsStream>(std::move(tls_stream)));
    return Connection(std::move(state));
}

std::expected<void, Error> Connection::send(protocol::Message message) {
    if (!state_ || !state_->writer) {
        return std::unexpected(Error("connection is closed"));
    }
    auto done = asio::co_spawn(state_->io, state_->writer->write(std::move(message)), asio::use_future);
    run_until_ready(state_->io, done, std::nullopt);
    auto written = done.get();
    if (!written) {
        return std::unexpected(Error("failed to send message", written.error().to_error()));
    }
    return {};
}

std::expected<void, Error> Connection::send_raw(std::span<const std::uint8_t> bytes) {
    if (!state_ || !state_->stream) {
        return std::unexpected(Error("connection is closed"));
    }
    auto done = asio::co_spawn(state_->io, state_->stream->write_all(bytes), asio::use_future);
    run_until_ready(state_->io, done, std::nullopt);
    auto written = done.get();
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
    if (!state_->pending_read) {
        state_->pending_read = asio::co_spawn(state_->io, state_->reader->read(), asio::use_future);
    }
    std::optional<Clock::time_point> deadline;
    if (timeout) {
        deadline = Clock::now() + *timeout;
    }
    if (!run_until_ready(state_->io, *state_->pending_read, deadline)) {
        return std::unexpected(Error(RECEIVE_TIMED_OUT));
    }
    auto outcome = state_->pending_read->get();
    state_->pending_read.reset();
    if (!outcome) {
        return std::unexpected(outcome.error().to_error());
    }
    return std::move(*outcome);
}

bool is_receive_timeout(const Error& error) { return error.message() == RECEIVE_TIMED_OUT && !error.cause(); }

const std::string& Connection::local_address() const {
    static const std::string none;
    return state_ ? state_->local_address : none;
}

void Connection::close() {
    if (state_) {
        state_->shut();
    }
}

}  // namespace zephrane::client
