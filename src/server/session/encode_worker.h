#pragma once
// A thread that encodes the capture thread's pictures, one at a time, so that the next picture
// is captured while the last one is encoded. At most one job is in flight: the capture thread
// starts one and takes its packets before it starts another or touches the encoder itself,
// so the encoder is only ever used by one thread at a time.
#include "codec/video_encoder.h"
#include "server/session/channel.h"

#include <cstdint>
#include <thread>

namespace zephrane::server {

// Encode the picture loaded into `encoder` (see VideoEncoder::load_pixels).
struct EncodeJob {
    codec::VideoEncoder* encoder = nullptr;
    std::uint64_t timestamp = 0;
    bool keyframe = false;
};

class EncodeWorker {
public:
    EncodeWorker();
    // Waits for a job still running (its packets are dropped) and ends the thread.
    ~EncodeWorker();
    EncodeWorker(const EncodeWorker&) = delete;
    EncodeWorker& operator=(const EncodeWorker&) = delete;

    // Hands a job over; only when no job is in flight.
    void start(EncodeJob job);
    bool busy() const { return busy_; }
    // Waits for the job in flight and returns its packets.
    codec::EncodeResult finish();

private:
    WorkSender<EncodeJob> jobs_{nullptr};
    WorkReceiver<codec::EncodeResult> results_{nullptr};
    bool busy_ = false;
    std::jthread thread_;
};

}  // namespace zephrane::server
