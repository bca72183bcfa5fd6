/*
 * Plays the session's Opus sound. play() checks each chunk and reopens an Opus decoder and an SDL
 * output device whenever the rate or channel count changes. It drops the chunk while more than
 * MAX_QUEUED of sound is waiting, and otherwise decodes it into the reused PCM buffer and queues
 * it. State owns the decoder and the device and releases both on close() or destruction. queued()
 * turns the device's queued byte count into milliseconds.
 */
#include "client/viewer/audio_player.h"

#include <SDL2/SDL.h>
#include <opus/opus.h>

#include <string>
#include <vector>

namespace zephrane::client::viewer {
namespace {

// The longest Opus packet holds 120 ms.
constexpr int MAX_FRAME_SAMPLES = 48000 * 120 / 1000;

// Only the rates libopus decodes to, in mono or stereo, are accepted; any other chunk is dropped
// before a decoder is made.
bool valid_format(uint32_t rate, uint8_t channels) {
    const bool opus_rate = rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
    return opus_rate && (channels == 1 || channels == 2);
}

}  // namespace

struct AudioPlayer::State {
    SDL_AudioDeviceID device = 0;
    OpusDecoder* decoder = nullptr;
    uint32_t rate = 0;
    uint8_t channels = 0;
    std::vector<int16_t> pcm;

    ~State() { close(); }

    void close() {
        if (device != 0) {
            SDL_CloseAudioDevice(device);
            // Each successful open() starts the audio subsystem once, so closing its device quits
            // it once, keeping SDL's count balanced.
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            device = 0;
        }
        if (decoder) {
            opus_decoder_destroy(decoder);
            decoder = nullptr;
        }
        rate = 0;
        channels = 0;
    }

    std::expected<void, Error> open(uint32_t new_rate, uint8_t new_channels) {
        // Closing first means a format change never leaves the old decoder or device behind.
        close();
        int error = OPUS_OK;
        decoder = opus_decoder_create(static_cast<opus_int32>(new_rate), new_channels, &error);
        if (error != OPUS_OK || !decoder) {
            decoder = nullptr;
            return std::unexpected(Error(std::string("failed to create the Opus decoder: ") + opus_strerror(error)));
        }
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            return std::unexpected(Error(std::string("failed to start the sound: ") + SDL_GetError()));
        }
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(new_rate);
        want.format = AUDIO_S16SYS;
        want.channels = new_channels;
        want.samples = 512;
        device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
        if (device == 0) {
            const std::string why = SDL_GetError();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return std::unexpected(Error("failed to open the sound device: " + why));
        }
        // SDL opens the device paused; unpausing it plays whatever is queued.
        SDL_PauseAudioDevice(device, 0);
        rate = new_rate;
        channels = new_channels;
        // Sized for the longest packet at 48 kHz, 5760 samples per channel, so the limit at any
        // accepted rate fits.
        pcm.resize(static_cast<std::size_t>(MAX_FRAME_SAMPLES) * new_channels);
        return {};
    }
};

AudioPlayer::AudioPlayer() : state_(std::make_unique<State>()) {}
AudioPlayer::AudioPlayer(AudioPlayer&&) noexcept = default;
AudioPlayer& AudioPlayer::operator=(AudioPlayer&&) noexcept = default;
AudioPlayer::~AudioPlayer() = default;

std::expected<AudioPlayer::Outcome, Error> AudioPlayer::play(const protocol::AudioChunk& chunk) {
    State& s = *state_;
    if (!valid_format(chunk.sample_rate, chunk.channels) || chunk.data.empty()) {
        return Outcome::Dropped;
    }
    if (chunk.sample_rate != s.rate || chunk.channels != s.channels) {
        if (auto opened = s.open(chunk.sample_rate, chunk.channels); !opened) {
            return std::unexpected(opened.error());
        }
    }
    // Checked before decoding, so a dropped packet costs no decoding.
    if (queued() > MAX_QUEUED) {
        return Outcome::Dropped;
    }
    // The limit is the 120 ms maximum at the chunk's rate, e.g. 1920 samples per channel at 16
    // kHz. opus_decode returns samples per channel or a negative error.
    const int samples = opus_decode(s.decoder, chunk.data.data(), static_cast<opus_int32>(chunk.data.size()),
                                    s.pcm.data(), MAX_FRAME_SAMPLES * s.rate / 48000, 0);
    if (samples <= 0) {
        return Outcome::Dropped;
    }
    // samples counts per channel: 960 stereo samples queue 960 × 2 × 2 = 3840 bytes.
    const auto bytes = static_cast<Uint32>(samples * s.channels * sizeof(int16_t));
    if (SDL_QueueAudio(s.device, s.pcm.data(), bytes) != 0) {
        return Outcome::Dropped;
    }
    return Outcome::Played;
}

std::chrono::milliseconds AudioPlayer::queued() const {
    const State& s = *state_;
    if (s.device == 0) {
        return std::chrono::milliseconds(0);
    }
    const Uint32 bytes = SDL_GetQueuedAudioSize(s.device);
    const auto frame_bytes = static_cast<uint64_t>(s.channels) * sizeof(int16_t);
    // Bytes become sample frames, then milliseconds: 9600 queued bytes of 48 kHz stereo are 2400
    // frames, or 50 ms.
    return std::chrono::milliseconds(bytes / frame_bytes * 1000 / s.rate);
}

}  // namespace zephrane::client::viewer
