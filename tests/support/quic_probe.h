#pragma once
// A small QUIC client for tests, written straight on ngtcp2 and GnuTLS with a blocking
// poll() loop: independent of the server's own QUIC code, so the two check each other.
// It offers any ALPN (or none), can switch datagrams off, and reads the server's streams
// as raw bytes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::test {

class QuicProbe {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;
        std::optional<std::string> alpn = "zephrane/1";  // nullopt: offer no ALPN at all
        bool datagrams = true;                           // advertise DATAGRAM support
    };
    explicit QuicProbe(Options options);
    ~QuicProbe();
    QuicProbe(const QuicProbe&) = delete;
    QuicProbe& operator=(const QuicProbe&) = delete;

    // Drives the connection until the handshake completes (true) or fails / times out.
    bool handshake(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Why the connection ended, when it did ("" while it runs).
    const std::string& failure() const;
    bool closed() const;

    // Opens the client's bidirectional stream and queues bytes on it.
    bool open_control();
    void send_control(const std::vector<std::uint8_t>& bytes);

    // Runs the connection for a while: sends what is queued, receives, acknowledges.
    void run_for(std::chrono::milliseconds duration);
    // Runs until `count` bytes of the control stream (or of the server's first unidirectional
    // stream) have arrived or the limit passes; returns what arrived (up to count) and
    // consumes it, giving the server flow-control credit back.
    std::vector<std::uint8_t> read_control(std::size_t count, std::chrono::milliseconds limit);
    std::vector<std::uint8_t> read_video(std::size_t count, std::chrono::milliseconds limit);
    // Bytes of the video stream that arrived and were not read (never credited back).
    std::size_t video_buffered() const;

    // Sends CONNECTION_CLOSE (no error) and stops.
    void close();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace zephrane::test
