// The capture thread's loop and the session's start-up waits, driven with a scripted
// compositor and encoder on a real thread, with real channels and a real io_context. Time
// limits are given small values instead of being waited out.
#include "server/session/capture_loop.h"
#include "server/session/capture_startup.h"
#include "support/polling.h"
#include "run_coroutine.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zephrane::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;

// Runs a session-side wait on the io_context; a wait that outlasts 5 s is a failure in
// itself (the limits under test are far shorter).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = test::run_coroutine(io, std::move(task), 5s);
    if (future.wait_for(0s) != std::future_status::ready) {
        return std::unexpected(Error("the wait did not end by its limit"));
    }
    return future.get();
}

// What the scripted compositor saw, shared with the test.
struct TargetLog {
    std::mutex mutex;
    std::vector<compositor::CaptureRequest> captures;
    std::vector<ResizeRequest> resizes;
    std::atomic<bool> abandoned = false;
    std::atomic<bool> gone = false;
    std::atomic<bool> change = false;  // the picture changes before the next capture

    std::size_t capture_count() {
        std::lock_guard lock(mutex);
        return captures.size();
    }
    std::vector<ResizeRequest> resize_calls() {
        std::lock_guard lock(mutex);
        return resizes;
    }
    std::vector<compositor::CaptureRequest> capture_calls() {
        std::lock_guard lock(mutex);
        return captures;
    }
};

// A compositor whose output is `width` x `height` of grey pixels. A whole capture returns it
// at once; a capture of changes only returns it when the output was resized since, else
// "nothing changed" after the change wait. A resize takes effect at once.
class ScriptedTarget final : public CaptureTarget {
public:
    ScriptedTarget(std::shared_ptr<TargetLog> log, uint32_t width, uint32_t height, bool capture_fails)
        : log_(std::move(log)), width_(width), height_(height), capture_fails_(capture_fails) {}

    CompositorDetails details() const override { return {"wayland-test", 4242, "/run/test", 7, 1000}; }

    std::expected<std::optional<PixelView>, compositor::CompositorError> capture(
        const compositor::CaptureRequest& request) override {
        {
            std::lock_guard lock(log_->mutex);
            log_->captures.push_back(request);
        }
        if (capture_fails_) {
            std::this_thread::sleep_for(1ms);
            return std::unexpected(compositor::CompositorError::capture("scripted failure"));
        }
        if (request.only_changed && !changed_ && !log_->change.exchange(false)) {
            std::this_thread::sleep_for(request.change_wait);
            return std::nullopt;
        }
        changed_ = false;
        pixels_.assign(std::size_t{width_} * height_ * 4, 128);
        return PixelView{pixels_.data(), width_, height_, width_ * 4, 4, true};
    }

    std::expected<void, compositor::CompositorError> resize(uint32_t width, uint32_t height) override {
        std::lock_guard lock(log_->mutex);
        log_->resizes.push_back({width, height});
        width_ = width;
        height_ = height;
        changed_ = true;
        return {};
    }

    bool gone() override { return log_->gone; }
    bool hung() override { return false; }
    void abandon() override { log_->abandoned = true; }

private:
    std::shared_ptr<TargetLog> log_;
    uint32_t width_;
    uint32_t height_;
    bool capture_fails_;
    bool changed_ = false;
    std::vector<uint8_t> pixels_;
};

// What the scripted encoders saw.
struct EncoderLog {
    std::atomic<int> opened = 0;
    std::atomic<int> encoded = 0;
    std::atomic<int> failures_left = 0;  // encode calls that fail before the others succeed
    // Each encode waits (2 s at most) until the compositor is asked for another capture than
    // the one of its picture, and counts in `overlapped` when it was.
    std::shared_ptr<TargetLog> wait_for_capture;
    std::atomic<int> overlapped = 0;
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // of the encoders opened
};

// One packet per picture, a key frame when asked or for the first picture.
class ScriptedEncoder final : public codec::VideoEncoder {
public:
    explicit ScriptedEncoder(std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {}

    codec::EncoderBackend backend() const override { return codec::EncoderBackend::Libx264; }
    codec::EncodeResult encode_frame(std::span<const std::uint8_t>, std::uint64_t timestamp, bool keyframe) override {
        return packet(timestamp, keyframe);
    }
    codec::EncodeResult encode_pixels(const PixelView&, std::uint64_t timestamp, bool keyframe) override {
        return packet(timestamp, keyframe);
    }
    // The capture thread loads a picture before it captures the next one.
    std::expected<void, codec::EncoderError> load_pixels(const PixelView&) override {
        if (log_->wait_for_capture) {
            captures_at_load_ = log_->wait_for_capture->capture_count();
        }
        return {};
    }
    codec::EncodeResult encode_again(std::uint64_t timestamp, bool keyframe) override {
        return packet(timestamp, keyframe);
    }
    codec::EncodeResult flush() override { return std::vector<codec::EncodedFrame>{}; }

private:
    codec::EncodeResult packet(std::uint64_t timestamp, bool keyframe) {
        if (log_->wait_for_capture) {
            // Captures up to the picture's own (taken when it was loaded, or by now).
            const auto seen = captures_at_load_.value_or(log_->wait_for_capture->capture_count());
            captures_at_load_.reset();
            if (eventually([&] { return log_->wait_for_capture->capture_count() > seen; }, 2s)) {
                ++log_->overlapped;
            }
        }
        if (log_->failures_left > 0) {
            --log_->failures_left;
            return std::unexpected(codec::EncoderError::encode_failed("scripted failure"));
        }
        ++log_->encoded;
        const bool key = keyframe || first_;
        first_ = false;
        return std::vector<codec::EncodedFrame>{{{1, 2, 3}, timestamp, key}};
    }

    std::shared_ptr<EncoderLog> log_;
    bool first_ = true;
    std::optional<std::size_t> captures_at_load_;
};

// One capture thread on the scripted parts, with the session's ends of its channels.
struct Harness {
    asio::io_context io;
    std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>(io.get_executor());
    std::shared_ptr<TargetLog> target = std::make_shared<TargetLog>();
    std::shared_ptr<EncoderLog> encoders = std::make_shared<EncoderLog>();
    std::shared_ptr<std::atomic<bool>> cursor_in_frame = std::make_shared<std::atomic<bool>>(false);

    BoundedReceiver<CapturedFrame> frames{nullptr};
    OneShotReceiver<CompositorDetails> details{nullptr};
    OneShotSender<StopSignal> stop{nullptr};
    WorkSender<ResizeRequest> resizes{nullptr};
    std::atomic<bool> ended = false;
    std::optional<CaptureChannels> channels;  // the thread's ends, until it starts
    std::jthread thread;                      // last: joined before the rest goes

    struct Options {
        uint32_t width = 640;
        uint32_t height = 480;
        bool created = true;
        bool capture_fails = false;
        bool no_encoder = false;
        std::shared_future<void> start_when{};  // the compositor comes up once this is ready
        std::optional<ResizeRequest> output{};  // the output's size when not the one asked for
        CaptureTiming timing{.interval = 1ms, .change_wait = 2ms, .still_refresh = 10s};
    };

    // Makes the channels; the thread starts with start().
    Harness() {
        auto [frames_tx, frames_rx] = make_bounded_queue<CapturedFrame>(2, bell);
        auto [details_tx, details_rx] = make_oneshot<CompositorDetails>(bell);
        auto [stop_tx, stop_rx] = make_oneshot<StopSignal>();
        auto [resize_tx, resize_rx] = make_work_queue<ResizeRequest>();
        frames = std::move(frames_rx);
        details = std::move(details_rx);
        stop = std::move(stop_tx);
        resizes = std::move(resize_tx);
        channels.emplace(CaptureChannels{std::move(frames_tx), std::move(details_tx), std::move(stop_rx),
                                          std::move(resize_rx), cursor_in_frame});
    }

    ~Harness() {
        (void)stop.send(StopSignal{});
        frames.reset();
    }

    void start(Options options) {
        CaptureParts parts{
            .start = [target = target, options]() -> std::unique_ptr<CaptureTarget> {
                if (options.start_when.valid()) {
                    options.start_when.wait();
                }
                const ResizeRequest output = options.output.value_or(ResizeRequest{options.width, options.height});
                return std::make_unique<ScriptedTarget>(target, output.width, output.height, options.capture_fails);
            },
            .open_encoder = [encoders = encoders, options](uint32_t width, uint32_t height)
                -> std::expected<std::unique_ptr<codec::VideoEncoder>, std::string> {
                if (options.no_encoder) {
                    return std::unexpected(std::string("No video encoder available"));
                }
                ++encoders->opened;
                std::lock_guard lock(encoders->mutex);
                encoders->sizes.emplace_back(width, height);
                return std::make_unique<ScriptedEncoder>(encoders);
            },
            .width = options.width,
            .height = options.height,
            .created = options.created,
            .timing = options.timing,
        };
        thread = std::jthread([this, parts = std::move(parts), ends = std::move(*channels)]() mutable {
            run_capture(std::move(parts), std::move(ends));
            ended = true;
        });
        channels.reset();
    }

    // The next frame the thread hands over (waits 5 s at most).
    std::optional<CapturedFrame> next_frame() {
        std::optional<CapturedFrame> frame;
        // 5 s: well before the 10 s still refresh, so a frame here came from the loop's rules.
        eventually(
            [&] {
                auto polled = frames.try_receive();
                if (polled.is_ready()) {
                    frame = polled.take();
                    return true;
                }
                return polled.is_closed();
            },
            5s);
        return frame;
    }

    // The thread's details, or the session side's error, waited for as the session does.
    std::expected<CompositorDetails, Error> wait_for_details(Clock::duration limit) {
        return run(io, wait_for_compositor(*bell, details, limit));
    }
};

TEST(CaptureStartup, ACompositorLaterThanTheStartLimitIsEndedOnlyWhenItWasCreated) {
    for (const bool created : {true, false}) {
        SCOPED_TRACE(created ? "created" : "attached");
        Harness harness;
        std::promise<void> come_up;
        harness.start({.created = created, .start_when = come_up.get_future().share()});

        auto details = harness.wait_for_details(50ms);
        ASSERT_FALSE(details.has_value());
        EXPECT_EQ(details.error().message(), "timeout waiting for compositor to start");

        harness.details.reset();  // the session gave up
        come_up.set_value();
        if (created) {
            ASSERT_TRUE(eventually([&] { return harness.ended.load(); }));
            EXPECT_TRUE(harness.target->abandoned) << "nobody could ever close it";
            EXPECT_EQ(harness.encoders->opened, 0);
        } else {
            // An attached compositor belongs to its record: the thread carries on until the
            // session's channels are gone.
            EXPECT_TRUE(harness.next_frame().has_value());
            EXPECT_FALSE(harness.target->abandoned);
        }
    }
}

TEST(CaptureStartup, DetailsInTimeThenTheFirstFrameOrItsTimeOut) {
    struct Case {
        const char* name;
        bool capture_fails;
        bool no_encoder;
        const char* error;  // nullptr: a first frame arrives
    };
    for (const Case& c : {Case{"frames flow", false, false, nullptr},
                          Case{"every capture fails", true, false, "timeout waiting for first frame"},
                          Case{"no encoder", false, true, "capture thread died before producing a frame"}}) {
        SCOPED_TRACE(c.name);
        Harness harness;
        harness.start({.capture_fails = c.capture_fails, .no_encoder = c.no_encoder});
        auto details = harness.wait_for_details(5s);
        ASSERT_TRUE(details.has_value()) << details.error().message();
        EXPECT_EQ(details->socket_name, "wayland-test");
        EXPECT_EQ(details->pid, 4242u);

        auto first = run(harness.io, wait_for_first_frame(*harness.bell, harness.frames, 100ms));
        if (c.error == nullptr) {
            ASSERT_TRUE(first.has_value()) << first.error().message();
            EXPECT_TRUE(first->is_keyframe);
            EXPECT_EQ(first->width, 640);
        } else {
            ASSERT_FALSE(first.has_value());
            EXPECT_EQ(first.error().message(), c.error);
        }
    }
}

TEST(CaptureLoop, PendingResizesCollapseIntoOneToTheLatest) {
    Harness harness;
    for (auto size : {ResizeRequest{800, 600}, ResizeRequest{1024, 768}, ResizeRequest{1280, 720}}) {
        ASSERT_TRUE(harness.resizes.push(size));
    }
    harness.start({});
    auto first = harness.next_frame();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(harness.target->resize_calls(), (std::vector<ResizeRequest>{{1280, 720}}));
    // The picture shows the new size: the encoder is rebuilt for it once.
    EXPECT_EQ(first->width, 1280);
    EXPECT_EQ(harness.encoders->opened, 2);
}

// An odd size is cropped to even numbers in the picture; asking for the same odd size again
// (or for the odd size the output already has) must not resize the output again. An output
// found at another size than asked (attached after an earlier resize) is compared as it is.
TEST(CaptureLoop, ARepeatedOddSizeResizesOnce) {
    struct Case {
        const char* name;
        uint32_t width, height;  // asked of the output at start
        std::optional<ResizeRequest> output;
        std::vector<ResizeRequest> requests;
        std::vector<ResizeRequest> resized;
    };
    for (const Case& c : {Case{"asked again", 640, 480, std::nullopt, {{641, 481}, {641, 481}}, {{641, 481}}},
                          Case{"the size it started with", 641, 481, std::nullopt, {{641, 481}}, {}},
                          Case{"found at another size", 640, 480, ResizeRequest{800, 600}, {{640, 480}},
                               {{640, 480}}}}) {
        SCOPED_TRACE(c.name);
        Harness harness;
        harness.start({.width = c.width, .height = c.height, .output = c.output});
        ASSERT_TRUE(harness.next_frame().has_value());
        for (const ResizeRequest& request : c.requests) {
            ASSERT_TRUE(harness.resizes.push(request));
            // Two more captures: the request has been looked at.
            const auto seen = harness.target->capture_count();
            ASSERT_TRUE(eventually([&] { return harness.target->capture_count() >= seen + 2; }));
        }
        EXPECT_EQ(harness.target->resize_calls(), c.resized);
    }
}

// A picture that fails to encode is not lost: the loop goes on and takes the whole output
// again at once, so it is sent although the screen does not change again. For the first
// picture and for a later change.
TEST(CaptureLoop, AfterAnEncodeFailureTheWholeOutputIsSentAgain) {
    Harness harness;
    harness.encoders->failures_left = 1;
    harness.start({});
    auto first = harness.next_frame();
    ASSERT_TRUE(first.has_value()) << "the first picture, after its failure";
    EXPECT_TRUE(first->is_keyframe);

    const auto before = harness.target->capture_count();
    harness.encoders->failures_left = 1;
    harness.target->change = true;
    auto changed = harness.next_frame();  // well before the 10 s refresh
    ASSERT_TRUE(changed.has_value()) << "the changed picture, after its failure";
    const auto captures = harness.target->capture_calls();
    bool whole_after = false;
    for (std::size_t i = before; i < captures.size(); ++i) {
        whole_after = whole_after || !captures[i].only_changed;
    }
    EXPECT_TRUE(whole_after) << "the output is taken whole after the failure";
    EXPECT_EQ(harness.encoders->encoded, 2);
    EXPECT_FALSE(harness.ended);
}

// A still output sends nothing after its first picture until the refresh time; the cursor
// going into the picture takes the whole output again at once.
TEST(CaptureLoop, AStillOutputSendsNothingUntilTheCursorComesIn) {
    Harness harness;
    harness.start({});
    ASSERT_TRUE(harness.next_frame().has_value());
    const auto seen = harness.target->capture_count();
    ASSERT_TRUE(eventually([&] { return harness.target->capture_count() >= seen + 20; }));
    EXPECT_FALSE(harness.frames.try_receive().is_ready()) << "twenty still captures, no packet";

    *harness.cursor_in_frame = true;
    auto with_cursor = harness.next_frame();  // well before the 10 s refresh
    ASSERT_TRUE(with_cursor.has_value());
    bool whole_with_cursor = false;
    for (const auto& request : harness.target->capture_calls()) {
        whole_with_cursor = whole_with_cursor || (request.overlay_cursor && !request.only_changed);
    }
    EXPECT_TRUE(whole_with_cursor);
}

TEST(CaptureLoop, AStillOutputIsSentAgainAsAKeyFrameAtTheRefreshTime) {
    Harness harness;
    harness.start({.timing = {.interval = 1ms, .change_wait = 2ms, .still_refresh = 50ms}});
    ASSERT_TRUE(harness.next_frame().has_value());
    for (int i = 0; i < 2; ++i) {
        auto refresh = harness.next_frame();
        ASSERT_TRUE(refresh.has_value());
        EXPECT_TRUE(refresh->is_keyframe);
    }
    EXPECT_EQ(harness.encoders->opened, 1);
}

// The next picture is captured while the last one is encoded: the scripted encoder finishes a
// picture only once the compositor was asked for another capture (one after the other, each
// encode would wait out its 2 s), and the pictures still arrive in order.
TEST(CaptureLoop, CaptureOfTheNextPictureOverlapsTheEncodeOfTheLast) {
    Harness harness;
    harness.encoders->wait_for_capture = harness.target;
    harness.start({});
    auto first = harness.next_frame();
    ASSERT_TRUE(first.has_value());
    harness.target->change = true;
    auto changed = harness.next_frame();
    ASSERT_TRUE(changed.has_value());
    EXPECT_LT(first->timestamp_us, changed->timestamp_us);
    EXPECT_EQ(harness.encoders->encoded, 2);
    EXPECT_EQ(harness.encoders->overlapped, 2) << "an encode ran while no capture did";
}

TEST(CaptureLoop, EndsWhenTheCompositorGoesOrTheSessionStopsTakingFrames) {
    {
        Harness harness;
        harness.start({});
        ASSERT_TRUE(harness.next_frame().has_value());
        harness.target->gone = true;
        EXPECT_TRUE(eventually([&] { return harness.ended.load(); }));
    }
    {
        Harness harness;
        harness.target->gone = false;
        harness.start({.timing = {.interval = 1ms, .change_wait = 2ms, .still_refresh = 1ms}});
        ASSERT_TRUE(harness.next_frame().has_value());
        harness.frames.reset();
        EXPECT_TRUE(eventually([&] { return harness.ended.load(); })) << "the next hand-over fails";
    }
}

}  // namespace
}  // namespace zephrane::server
