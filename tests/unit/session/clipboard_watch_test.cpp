// The clipboard worker and jobs when their outside programs fail: no wl-paste at all, a
// wl-paste that cannot reach a compositor, no wl-copy.
#include "common/siphash.h"
#include "protocol/clipboard_files.h"
#include "server/session/clipboard_transfer.h"
#include "server/session/clipboard_watch.h"
#include "support/files.h"
#include "support/polling.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace zephrane::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct WatchRun {
    asio::io_context io;
    std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>(io.get_executor());
    BoundedReceiver<ClipboardEvent> events{nullptr};
    OneShotSender<StopSignal> stop{nullptr};
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    explicit WatchRun(ClipboardTarget target) {
        auto [events_tx, events_rx] = make_bounded_queue<ClipboardEvent>(4, bell);
        auto [stop_tx, stop_rx] = make_oneshot<StopSignal>();
        events = std::move(events_rx);
        stop = std::move(stop_tx);
        thread = std::thread([target = std::move(target), tx = std::move(events_tx), rx = std::move(stop_rx),
                              ended = ended]() mutable {
            clipboard_watch_thread(std::move(target), std::move(tx), std::move(rx), ClipboardFingerprints{});
            ended->store(true);
        });
    }
    ~WatchRun() {
        // A watch a failed test left running is stopped, not waited for forever.
        if (stop.valid()) {
            stop.send(StopSignal{});
        }
        events.reset();
        if (thread.joinable()) {
            thread.join();
        }
    }

    // Waits for the thread's end; false if it is still running after `limit`.
    bool ends_within(std::chrono::milliseconds limit) {
        if (!test::eventually([&] { return ended->load(); }, limit)) {
            return false;
        }
        thread.join();
        return true;
    }
};

TEST(ClipboardWatch, WithoutWlPasteItEndsAtOnceAndClosesItsQueue) {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    WatchRun watch(ClipboardTarget{"s000000000001", "wayland-zph-none", empty.path().string(), std::nullopt});
    EXPECT_TRUE(watch.ends_within(5s));
    EXPECT_TRUE(watch.events.try_receive().is_closed());
}

TEST(ClipboardWatch, FailingPastesAreNoChangeAndTheStopSignalEndsIt) {
    // wl-paste runs but finds no compositor: every poll is empty; nothing is sent.
    test::TempDir runtime;
    WatchRun watch(ClipboardTarget{"s000000000001", "wayland-zph-none", runtime.path().string(), std::nullopt});
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(watch.events.try_receive().is_empty());
    ASSERT_TRUE(watch.stop.send(StopSignal{}));
    EXPECT_TRUE(watch.ends_within(10s));
}

TEST(ClipboardWatch, ASessionThatWentAwayWithoutAStopSignalEndsIt) {
    // A session whose start failed after the watch started drops its ends without a signal.
    test::TempDir runtime;
    WatchRun watch(ClipboardTarget{"s000000000001", "wayland-zph-none", runtime.path().string(), std::nullopt});
    std::this_thread::sleep_for(700ms);
    watch.stop.reset();
    watch.events.reset();
    EXPECT_TRUE(watch.ends_within(10s));
}

TEST(ClipboardTransfer, WithoutWlCopyTheFilesAreStillStoredAndFingerprinted) {
    test::TempDir root;
    test::TempDir empty;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());
    test::ScopedEnv path("PATH", empty.path().string());
    const ClipboardTarget target{"s0000000000aa", "wayland-zph-none", root.path().string(), std::nullopt};
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    receive_file_transfer(target, protocol::FileTransferPayload{{{"a.txt", {'a'}}}}, cell);

    const fs::path sessions = root.path() / "zephrane" / "clipboard-files" / "s0000000000aa";
    std::vector<fs::path> stored;
    for (const auto& batch : fs::directory_iterator(sessions)) {
        stored.push_back(batch.path() / "a.txt");
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(test::read_file(stored[0]), "a");
    EXPECT_EQ(cell->load(), hash_text(protocol::build_uri_list(stored)));

    // Over the cap: nothing is written, the fingerprint stays.
    receive_file_transfer(target, protocol::FileTransferPayload{{{"big", protocol::Bytes(12 * 1024 * 1024 + 1)}}},
                          cell);
    EXPECT_EQ(std::distance(fs::directory_iterator(sessions), fs::directory_iterator()), 1);
    EXPECT_EQ(cell->load(), hash_text(protocol::build_uri_list(stored)));
}

}  // namespace
}  // namespace zephrane::server
