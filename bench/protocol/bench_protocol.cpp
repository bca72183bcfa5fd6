// Frame encoding and decoding of large VideoFrames against a plain memcpy of the same bytes,
// measured in the same run. A frame's data should cost about one copy each way.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/frame.h"

namespace {

using namespace zephrane::protocol;
using Clock = std::chrono::steady_clock;

// Best time of `rounds` runs of `body`, in seconds: the least disturbed by other processes.
template <typename F>
double best_of(int rounds, F&& body) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void run(std::size_t size, int rounds) {
    const VideoFrame frame{.timestamp_us = 1, .frame_type = FrameType::Keyframe, .width = 1920,
                           .height = 1080, .codec = VideoCodec::H264, .data = Bytes(size, 0x5A)};
    const Message message = frame;
    const ZephraneCodec codec;

    std::vector<std::uint8_t> copy_target(size + 64);
    const double memcpy_s = best_of(rounds, [&] {
        std::memcpy(copy_target.data(), frame.data.data(), size);
        asm volatile("" : : "r"(copy_target.data()) : "memory");
    });

    ByteBuffer out;
    const double encode_s = best_of(rounds, [&] {
        out.clear();
        if (!codec.encode(message, out)) std::abort();
    });

    // The decoder's input is refilled outside the timed part: that is the socket's work.
    const std::vector<std::uint8_t> wire(out.readable().begin(), out.readable().end());
    ByteBuffer in;
    double decode_s = 1e9;
    for (int i = 0; i < rounds; ++i) {
        in.clear();
        in.append(wire);
        const auto start = Clock::now();
        auto decoded = codec.decode(in);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!decoded || !*decoded || std::get<VideoFrame>(**decoded).data.size() != size) std::abort();
        decode_s = std::min(decode_s, elapsed);
    }

    std::printf("%8zu KiB  memcpy %8.1f us  encode %8.1f us (%.2fx)  decode %8.1f us (%.2fx)\n",
                size / 1024, memcpy_s * 1e6, encode_s * 1e6, encode_s / memcpy_s, decode_s * 1e6,
                decode_s / memcpy_s);
}

}  // namespace

int main() {
    std::printf("VideoFrame frame codec against memcpy of the frame data (best of N runs)\n");
    run(256 * 1024, 400);
    run(4 * 1024 * 1024, 60);
    return 0;
}
