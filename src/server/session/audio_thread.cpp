#include "server/session/audio_thread.h"

#include "codec/opus_encoder.h"
#include "common/log.h"
#include "server/session/capture_thread.h"
#include "server/session/session_sound.h"
#include "server/transport/log_text.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <array>
#include <memory>

namespace zephrane::server {
namespace {

auto transport_log() { return logger("zephrane_server::transport"); }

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

void capture(pa_simple* stream, codec::OpusEncoder& encoder, BoundedSender<protocol::AudioChunk>& chunks,
             OneShotReceiver<StopSignal>& stop) {
    auto log = transport_log();
    std::array<int16_t, AUDIO_BLOCK_BYTES / 2> block{};
    while (!stop_requested(stop)) {
        int error = 0;
        if (pa_simple_read(stream, block.data(), AUDIO_BLOCK_BYTES, &error) < 0) {
            log->warn("PA read error: {}", pa_strerror(error));
            return;
        }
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
    auto stream = open_record_stream(session_capture_address(*server, settings.session_id), source);
    if (!stream) {
        log->warn("PA record stream failed for '{}': {}", source, stream.error());
        return;
    }
    auto encoder = codec::OpusEncoder::create();
    if (!encoder) {
        log->error("Opus encoder init: {}", encoder.error().to_string());
        return;
    }
    log->info("Audio capture started from '{}'", source);
    capture(stream->get(), *encoder, chunks, stop);
    log->info("Audio capture thread exiting");
}

}  // namespace zephrane::server
