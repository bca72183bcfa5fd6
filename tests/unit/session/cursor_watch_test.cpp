// The cursor shape watch against a fake compositor with an ext image-capture cursor session:
// what reaches the session loop's queue, and when the watch captures at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "compositor/wayland/shm_format.h"
#include "fake_cursor_compositor/fake_cursor_compositor.h"
#include "server/session/cursor_watch.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace zephrane::server {
namespace {

using namespace std::chrono_literals;
using test::CursorScript;

CursorScript one_pixel_cursor(uint8_t blue) {
    CursorScript script;
    script.width = 1;
    script.height = 1;
    script.shm_formats = {compositor::SHM_ARGB8888};
    script.x = 10;
    script.y = 20;
    script.pixels = {blue, 0, 0, 255};
    return script;
}

// A running watch on a fake compositor, and the loop's end of its queue.
class WatchRun {
public:
    explicit WatchRun(CursorScript script, bool in_frame = false) : fake_(dir_.path(), std::move(script)) {
        in_frame_->store(in_frame);
        auto [updates_tx, updates_rx] = make_bounded_queue<protocol::CursorUpdate>(4, nullptr);
        auto [stop_tx, stop_rx] = make_oneshot<StopSignal>();
        updates_ = std::move(updates_rx);
        stop_ = std::move(stop_tx);
        thread_ = std::thread([socket = fake_.socket_name(), runtime_dir = dir_.path().string(),
                               updates = std::move(updates_tx), stop = std::move(stop_rx),
                               cell = in_frame_]() mutable {
            cursor_watch_thread(socket, runtime_dir, {static_cast<uint32_t>(::getpid()), ::getuid()}, std::move(updates),
                                std::move(stop), cell);
        });
    }
    ~WatchRun() {
        if (stop_.valid()) {
            (void)stop_.send(StopSignal{});
        }
        thread_.join();
    }

    // The next update within `limit`; nullopt on time-out or once the watch has ended.
    std::optional<protocol::CursorUpdate> next(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto polled = updates_.try_receive();
            if (polled.is_ready()) {
                return polled.take();
            }
            if (polled.is_closed() || std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Whether the watch has ended (its queue closed) within `limit`.
    bool ended_within(std::chrono::milliseconds limit) {
        return test::eventually([&] { return updates_.try_receive().is_closed(); }, limit);
    }

    // Waits until the watch has stopped capturing: no new frame for 300 ms (a capture that was
    // under way when the cursor went into the video may still finish). False if it never does.
    bool settles() {
        for (int round = 0; round < 20; ++round) {
            const int before = fake_.frames_created();
            std::this_thread::sleep_for(300ms);
            if (fake_.frames_created() == before) {
                return true;
            }
        }
        return false;
    }

    void stop() { (void)stop_.send(StopSignal{}); }
    test::FakeCursorCompositor& fake() { return fake_; }
    std::atomic<bool>& in_frame() { return *in_frame_; }

private:
    test::TempDir dir_;
    test::FakeCursorCompositor fake_;
    std::shared_ptr<std::atomic<bool>> in_frame_ = std::make_shared<std::atomic<bool>>(false);
    BoundedReceiver<protocol::CursorUpdate> updates_{nullptr};
    OneShotSender<StopSignal> stop_{nullptr};
    std::thread thread_;
};

TEST(CursorWatch, SendsTheFirstShapeThenOnlyChangesOfShape) {
    WatchRun run(one_pixel_cursor(7));
    auto first = run.next(3000ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->visible);
    EXPECT_EQ(first->x, 10);
    EXPECT_EQ(first->image_rgba, (std::vector<uint8_t>{0, 0, 7, 255}));

    // Motion alone: the watch keeps capturing but sends nothing.
    const int frames_before = run.fake().frames_created();
    run.fake().change_cursor([](CursorScript& s) { s.x = 500; });
    EXPECT_FALSE(run.next(400ms).has_value());
    EXPECT_GT(run.fake().frames_created(), frames_before);

    // A new image is one update (with the position it has by then), and only one.
    run.fake().change_cursor([](CursorScript& s) { s.pixels = {9, 0, 0, 0}; });
    auto changed = run.next(3000ms);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->x, 500);
    EXPECT_EQ(changed->image_rgba, (std::vector<uint8_t>{0, 0, 9, 0}));
    EXPECT_FALSE(run.next(300ms).has_value());

    // Leaving the output is a shape of its own (hidden), sent once.
    run.fake().change_cursor([](CursorScript& s) { s.pointer_leaves = true; });
    auto hidden = run.next(3000ms);
    ASSERT_TRUE(hidden.has_value());
    EXPECT_EQ(*hidden, protocol::CursorUpdate{});
    EXPECT_FALSE(run.next(300ms).has_value());
}

TEST(CursorWatch, CapturesNothingWhileTheCursorIsInTheVideo) {
    WatchRun run(one_pixel_cursor(7), /*in_frame=*/true);
    EXPECT_FALSE(run.next(500ms).has_value());
    EXPECT_EQ(run.fake().frames_created(), 0);

    run.in_frame().store(false);
    auto first = run.next(3000ms);
    ASSERT_TRUE(first.has_value());

    // Back and forth without a change of shape: nothing new.
    run.in_frame().store(true);
    ASSERT_TRUE(run.settles());
    const int frames_idle = run.fake().frames_created();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(run.fake().frames_created(), frames_idle);
    run.in_frame().store(false);
    EXPECT_FALSE(run.next(400ms).has_value());

    // A change made while idle arrives once the client draws the cursor again.
    run.in_frame().store(true);
    ASSERT_TRUE(run.settles());
    run.fake().change_cursor([](CursorScript& s) { s.pixels = {1, 2, 3, 4}; });
    EXPECT_FALSE(run.next(400ms).has_value());
    run.in_frame().store(false);
    auto changed = run.next(3000ms);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->image_rgba, (std::vector<uint8_t>{3, 2, 1, 4}));
}

TEST(CursorWatch, EndsOnceTheCompositorStopsTheSession) {
    CursorScript script = one_pixel_cursor(7);
    script.frames = CursorScript::Frames::StopAfterFirst;
    WatchRun run(script);
    ASSERT_TRUE(run.next(3000ms).has_value());
    EXPECT_TRUE(run.ended_within(3000ms));
    // No polling after the end.
    const int frames = run.fake().frames_created();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.fake().frames_created(), frames);
    EXPECT_EQ(frames, 1);
}

TEST(CursorWatch, EndsAtOnceWithoutCursorCapture) {
    CursorScript script = one_pixel_cursor(7);
    script.copy_manager = false;
    WatchRun run(script);
    EXPECT_TRUE(run.ended_within(3000ms));
}

TEST(CursorWatch, StopSignalEndsIt) {
    WatchRun run(one_pixel_cursor(7));
    ASSERT_TRUE(run.next(3000ms).has_value());
    run.stop();
    EXPECT_TRUE(run.ended_within(1000ms));
}

}  // namespace
}  // namespace zephrane::server
