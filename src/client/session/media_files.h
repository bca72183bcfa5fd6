#pragma once
// Files the client tools write: a picture as PNG, and the video stream as Matroska.
#include "common/error.h"
#include "common/rgba_frame.h"
#include "protocol/messages.h"

#include <expected>
#include <filesystem>
#include <memory>

namespace zephrane::client {

// Encodes the picture with FFmpeg's PNG encoder and writes it to path.
std::expected<void, Error> write_png(const RgbaFrame& picture, const std::filesystem::path& path);

// Puts the server's packets into a Matroska file as they are (no re-encoding). The file
// starts at the first key frame; packets before it are skipped. Times come from the
// frames' capture time stamps. With `with_audio`, the file has an Opus track beside the
// video, on the same clock.
class MatroskaRecorder {
public:
    static std::expected<MatroskaRecorder, Error> create(const std::filesystem::path& path, bool with_audio = false);
    MatroskaRecorder(MatroskaRecorder&&) noexcept;
    MatroskaRecorder& operator=(MatroskaRecorder&&) noexcept;
    ~MatroskaRecorder();

    // Adds one packet. The first key frame opens the stream with its codec and size.
    std::expected<void, Error> add(const protocol::VideoFrame& frame);
    // Adds one Opus packet to the audio track (a recorder without one refuses it). Sound
    // from before the first key frame is skipped.
    std::expected<void, Error> add(const protocol::AudioChunk& chunk);
    // Writes the trailer and closes the file. Without any key frame there is nothing to
    // write: an error.
    std::expected<void, Error> finish();
    // Packets written so far (video and sound).
    std::size_t packets() const;

private:
    struct State;
    explicit MatroskaRecorder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zephrane::client
