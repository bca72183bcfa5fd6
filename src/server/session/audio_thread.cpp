#include "server/session/audio_thread.h"

#include "codec/opus_encoder.h"
#include "common/log.h"
#include "common/log_text.h"
#include "server/session/capture_loop.h"
#include "server/session/session_sound.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace zephrane::server {
namespace {

auto transport_log() { return logger("zephrane_server::transport"); }

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long opening the record stream may take, and how often the thread looks at its stop
// signal while no block comes (an idle sink's monitor may deliver nothing for a long time).
constexpr auto OPEN_TIMEOUT = 5s;
constexpr auto STOP_CHECK_INTERVAL = 100ms;
// Blocks the reader may be ahead of the encoder (160 ms).
constexpr std::size_t READER_CAPACITY = 8;

struct SimpleFree {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using RecordStream = std::unique_ptr<pa_simple, SimpleFree>;

// The monitor as 48 kHz stereo s16le. The fragment size asks PulseAudio to hand over every
// 20 ms block as soon as it is recorded; with the default attributes a monitor arrives in
// bursts of about two seconds.
std::expected<RecordStream, std::string> open_record_stream(const std::string& address, const std::string& source) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, codec::OPUS_SAMPLE_RATE, codec::OPUS_CHANNELS};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = AUDIO_BLOCK_BYTES;
    int error = 0;
    pa_simple* stream = pa_simple_new(address.c_str(), "zephrane-server", PA_STREAM_RECORD, source.c_str(),
                                      "session audio capture", &spec, nullptr, &attr, &error);
    if (stream == nullptr) {
        return std::unexpected(std::string(pa_strerror(error)));
    }
    return RecordStream(stream);
}

bool stop_requested(OneShotReceiver<StopSignal>& stop) {
    if (!stop.valid()) {
        return false;
    }
    auto polled = stop.try_take();
    if (polled.is_closed()) {
        stop.reset();
    }
    return polled.is_ready();
}

using Block = std::array<int16_t, AUDIO_BLOCK_BYTES / 2>;

// The record stream runs on a thread of its own, so that the audio thread waits on the sound
// server for a bounded time only and always sees its stop signal: a server that stops
// answering leaves this reader behind (it ends once the server answers or goes, and its next
// block finds nobody to take it) instead of holding up the session's shutdown.
void read_monitor(const std::string& address, const std::string& source,
                  OneShotSender<std::optional<std::string>> opened, BoundedSender<Block> blocks) {
    auto stream = open_record_stream(address, source);
    if (!stream) {
        (void)opened.send(stream.error());
        return;
    }
    if (!opened.send(std::nullopt)) {
        return;
    }
    Block block{};
    for (;;) {
        int error = 0;
        if (pa_simple_read(stream->get(), block.data(), AUDIO_BLOCK_BYTES, &error) < 0) {
            transport_log()->warn("PA read error: {}", pa_strerror(error));
            return;
        }
        if (!blocks.send(block)) {
            return;
        }
    }
}

void capture(BoundedReceiver<Block>& blocks, codec::OpusEncoder& encoder,
             BoundedSender<protocol::AudioChunk>& chunks, OneShotReceiver<StopSignal>& stop) {
    auto log = transport_log();
    while (!stop_requested(stop)) {
        auto polled = blocks.receive_until(Clock::now() + STOP_CHECK_INTERVAL);
        if (polled.is_closed()) {
            return;  // the reader has logged why
        }
        if (polled.is_empty()) {
            continue;
        }
        const Block block = polled.take();
        if (is_digital_silence(block)) {
            continue;
        }
        auto packet = encoder.encode(block);
        if (!packet) {
            log->warn("Opus encode: {}", packet.error().to_string());
            continue;
        }
        protocol::AudioChunk chunk{.timestamp_us = unix_time_us(),
                                   .sample_rate = codec::OPUS_SAMPLE_RATE,
                                   .channels = codec::OPUS_CHANNELS,
                                   .data = std::move(*packet)};
        if (!chunks.send(std::move(chunk))) {
            return;
        }
    }
}

}  // namespace

bool is_digital_silence(std::span<const int16_t> samples) {
    return std::all_of(samples.begin(), samples.end(), [](int16_t sample) { return sample == 0; });
}

void audio_capture_thread(AudioSettings settings, BoundedSender<protocol::AudioChunk> chunks,
                          OneShotReceiver<StopSignal> stop) {
    auto log = transport_log();
    auto server = sound_server_for(settings.user, settings.runtime_dir);
    if (!server) {
        log->warn("No sound server for the session: {} \u2014 audio disabled", server.error());
        return;
    }
    auto sink = ensure_session_sink(*server, settings.session_id);
    if (!sink) {
        log->warn("{}", printable(sink.error().warning()));
        return;
    }
    const std::string source = session_monitor_source(settings.session_id);
    auto [opened_tx, opened_rx] = make_oneshot<std::optional<std::string>>();
    auto [blocks_tx, blocks_rx] = make_bounded_queue<Block>(READER_CAPACITY, nullptr);
    std::thread(read_monitor, session_capture_address(*server, settings.session_id), source, std::move(opened_tx),
                std::move(blocks_tx))
        .detach();
    auto opened = opened_rx.wait_until(Clock::now() + OPEN_TIMEOUT);
    if (!opened.is_ready()) {
        log->warn("PA record stream failed for '{}': {}", source, "timed out");
        return;
    }
    if (auto failure = opened.take()) {
        log->warn("PA record stream failed for '{}': {}", source, *failure);
        return;
    }
    auto encoder = codec::OpusEncoder::create();
    if (!encoder) {
        log->error("Opus encoder init: {}", encoder.error().to_string());
        return;
    }
    log->info("Audio capture started from '{}'", source);
    capture(blocks_rx, *encoder, chunks, stop);
    log->info("Audio capture thread exiting");
}

}  // namespace zephrane::server
