#pragma once
// A client's connection to a Zephrane server: plain TCP, TLS over TCP, QUIC, or the standard input
// and output of a command (an SSH command that starts the server as a subsystem, or the
// server binary itself with --subsystem). Calls block; a private event loop runs inside
// them. Frames are read by one pending read at a time, so a receive that gives up at its
// deadline loses nothing: the next receive continues the same read.
#include "common/error.h"
#include "protocol/messages.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace zephrane::client {

struct TlsOptions {
    // Trust exactly this certificate (PEM), e.g. the server's self-signed cert.pem.
    std::optional<std::filesystem::path> trust_cert;
    // Skip certificate verification altogether (self-signed servers on a trusted network).
    bool accept_any = false;
};

struct TcpTarget {
    std::string host = "127.0.0.1";
    std::uint16_t port = 7867;
    std::optional<TlsOptions> tls;  // absent: plain TCP
};

// QUIC (UDP) with TLS 1.3 and ALPN "zephrane/1": the protocol on the first bidirectional
// stream, the video on the server's unidirectional stream (its frames come out of receive()
// as VideoFrame messages, like those of the other transports).
struct QuicTarget {
    std::string host = "127.0.0.1";
    std::uint16_t port = 7867;
    TlsOptions tls;
};

// A shell command (run with /bin/sh -c) whose standard input and output carry the protocol,
// for example "ssh -s host zephrane" or "zephrane-server --subsystem".
struct CommandTarget {
    std::string command;
};

using Target = std::variant<TcpTarget, QuicTarget, CommandTarget>;

// Whether an error from Connection::receive is its time-out (the read stays pending), as
// opposed to a failure of the connection.
bool is_receive_timeout(const Error& error);

// "1.2.3.4:5" style description of a target, for messages.
std::string describe(const Target& target);

class Connection {
public:
    // Connects (and completes the TLS handshake) or starts the command.
    static std::expected<Connection, Error> open(const Target& target);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Writes one message as one frame.
    std::expected<void, Error> send(protocol::Message message);
    // Writes bytes as they are, for peers that want to send something malformed.
    std::expected<void, Error> send_raw(std::span<const std::uint8_t> bytes);

    // The next message; nullopt when the server ended the stream. With a timeout the wait
    // gives up with an error whose message is "timed out waiting for a message"; the read
    // stays pending and the next receive continues it.
    std::expected<std::optional<protocol::Message>, Error> receive(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // For TCP, TLS and QUIC: this end's address as the server prints peers ("127.0.0.1:40112",
    // "[::1]:40112"); empty for a command.
    const std::string& local_address() const;

    // Closes the connection (and, for a command, waits for it to exit). Idempotent.
    void close();

private:
    struct State;
    explicit Connection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zephrane::client
