/*
 * Runs VideoEncoder::encode_again on its own thread: start pushes a job onto one work queue, the
 * thread encodes it and pushes the result onto a second, and finish pops that result.
 */
#include "server/session/encode_worker.h"

#include <utility>

namespace zephrane::server {

EncodeWorker::EncodeWorker() {
    auto [jobs_tx, jobs_rx] = make_work_queue<EncodeJob>();
    auto [results_tx, results_rx] = make_work_queue<codec::EncodeResult>();
    jobs_ = std::move(jobs_tx);
    results_ = std::move(results_rx);
    thread_ = std::jthread([jobs = std::move(jobs_rx), results = std::move(results_tx)]() mutable {
        while (auto job = jobs.pop()) {
            if (!results.push(job->encoder->encode_again(job->timestamp, job->keyframe))) {
                return;
            }
        }
    });
}

EncodeWorker::~EncodeWorker() {
    jobs_.reset();  // the thread finishes its job, finds the queue closed and ends; then joined
}

void EncodeWorker::start(EncodeJob job) {
    // busy_ stays false when the push fails, so the job does not count as in flight.
    busy_ = jobs_.push(job);
}

codec::EncodeResult EncodeWorker::finish() {
    busy_ = false;
    if (auto result = results_.pop()) {
        return std::move(*result);
    }
    // An empty pop means the thread has ended with no result left.
    return std::unexpected(codec::EncoderError::encode_failed("the encode thread ended"));
}

}  // namespace zephrane::server
