#pragma once
// How each back end is tuned before it is opened: whether it gets the session's bitrate, the
// encoder options (in the order they are set), whether B-frames are switched off, and the
// line logged about it. Pure data, so the table can be checked without opening anything.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/encoder_backend.h"
#include "codec/encoder_config.h"

namespace zephrane::codec {

struct Tuning {
    bool set_bitrate = true;                                   // context bit rate = kbps * 1000
    std::vector<std::pair<std::string, std::string>> options;  // the open dictionary, in order
    bool zero_max_b_frames = false;                            // else FFmpeg's default stays
    std::optional<std::string> log_line;                       // logged at info when present
    // Worker threads for encoders that run their own (libvpx, x264, x265, SVT-AV1); 0 lets
    // the encoder use every core, none keeps FFmpeg's default (one thread for libvpx, which
    // would leave VP9 on a single core).
    std::optional<int> thread_count = 0;
};

Tuning tuning_for(EncoderBackend backend, const EncoderConfig& config);

}  // namespace zephrane::codec
