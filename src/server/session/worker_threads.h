#pragma once
// The operating-system threads of one session. Each worker is started with the way to tell
// it to stop; at the end the session signals every worker and then joins them, both in the
// order they were started (capture, input, audio, clipboard, cursor).
#include <functional>
#include <thread>
#include <vector>

namespace zephrane::server {

class WorkerThreads {
public:
    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    // Workers still attached when the set goes are detached, never joined implicitly: a
    // session that failed to start leaves its threads to finish on their own.
    ~WorkerThreads() { detach(); }

    void start(std::move_only_function<void()> stop, std::move_only_function<void()> body) {
        workers_.push_back(Worker{std::move(stop), std::thread(std::move(body))});
    }

    // Sends every worker its stop signal; each is sent once.
    void signal_stop() {
        for (auto& worker : workers_) {
            if (worker.stop) {
                worker.stop();
                worker.stop = nullptr;
            }
        }
    }

    // Blocks until every worker has ended.
    void join() {
        for (auto& worker : workers_) {
            if (worker.thread.joinable()) {
                worker.thread.join();
            }
        }
    }

    void detach() {
        for (auto& worker : workers_) {
            if (worker.thread.joinable()) {
                worker.thread.detach();
            }
        }
    }

private:
    struct Worker {
        std::move_only_function<void()> stop;
        std::thread thread;
    };
    std::vector<Worker> workers_;
};

}  // namespace zephrane::server
