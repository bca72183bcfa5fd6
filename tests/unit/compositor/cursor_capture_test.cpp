// The cursor capturer against a fake compositor that offers the ext image-capture cursor
// session with scripted behaviour, and the alpha-keeping conversion on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "compositor/wayland/cursor_capture.h"
#include "compositor/wayland/cursor_pixels.h"
#include "compositor/wayland/shm.h"
#include "compositor/wayland/shm_format.h"
#include "fake_cursor_compositor/fake_cursor_compositor.h"
#include "support/temp_dir.h"

namespace zephrane::compositor {
namespace {

using test::CursorScript;
using test::FakeCursorCompositor;
using Kind = CursorCaptureError::Kind;

// A 2x2 ARGB8888 cursor in memory order B, G, R, A: opaque red, fully transparent, half
// transparent green, opaque blue.
CursorScript argb_cursor() {
    CursorScript script;
    script.width = 2;
    script.height = 2;
    // A 3-byte offer first: the 4-byte one that follows takes over.
    script.shm_formats = {SHM_BG24, SHM_ARGB8888};
    // The pointer position and hotspot are expected back unchanged in every capture. The negative
    // hotspot_y checks that a signed value survives.
    script.x = 100;
    script.y = 50;
    script.hotspot_x = 1;
    script.hotspot_y = -2;
    // Four bytes per pixel in B, G, R, A order. The conversion must swap B and R and keep A, so
    // the first pixel 0,0,255,255 becomes 255,0,0,255 in RGBA.
    script.pixels = {0, 0, 255, 255, /**/ 9, 9, 9, 0, /**/ 0, 200, 0, 128, /**/ 255, 0, 0, 255};
    return script;
}

// The fake compositor runs on a thread of this test.
CompositorPeer this_process() { return {static_cast<uint32_t>(::getpid()), ::getuid()}; }

// Member order matters here. dir is declared before fake, so the directory exists when the fake
// creates its socket in it. Members are destroyed in reverse order, so the directory also outlives
// the fake.
struct Fixture {
    explicit Fixture(CursorScript script) : fake(dir.path(), std::move(script)) {}
    std::expected<CursorCapturer, CursorCaptureError> connect() {
        // Connects to the fake's socket in the fixture's directory and names this process as the
        // expected peer.
        return CursorCapturer::connect(fake.socket_name(), dir.path().string(), this_process());
    }
    test::TempDir dir;
    FakeCursorCompositor fake;
};

// Each case drops two globals, but the message names only the earlier one in the order shm,
// output, seat, source manager, copy manager. So the capturer reports the first missing global in
// that order.
TEST(CursorCapturer, MissingGlobalsAreReportedInOrder) {
    struct Case {
        void (*drop)(CursorScript&);
        const char* display;
    };
    const Case cases[] = {
        {[](CursorScript& s) { s.shm = s.output = false; }, "no wl_shm global"},
        {[](CursorScript& s) { s.output = s.seat = false; }, "no wl_output global"},
        {[](CursorScript& s) { s.seat = s.source_manager = false; }, "no wl_seat global"},
        {[](CursorScript& s) { s.source_manager = s.copy_manager = false; },
         "no ext_output_image_capture_source_manager_v1 global (compositor lacks staging cursor-capture support)"},
        {[](CursorScript& s) { s.copy_manager = false; },
         "no ext_image_copy_capture_manager_v1 global (compositor lacks staging cursor-capture support)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        // Every case starts from the full script, so only the dropped globals differ between
        // cases.
        CursorScript script = argb_cursor();
        c.drop(script);
        // A fresh fake and directory per case, so no state is carried from one case to the next.
        Fixture fixture(script);
        auto capturer = fixture.connect();
        ASSERT_FALSE(capturer.has_value());
        EXPECT_EQ(capturer.error().to_string(), c.display);
    }
}

TEST(CursorCapturer, NoSocketIsAConnectError) {
    test::TempDir dir;
    // No fake compositor is started, so there is no socket file to connect to.
    auto capturer = CursorCapturer::connect("wayland-none", dir.path().string(), this_process());
    ASSERT_FALSE(capturer.has_value());
    EXPECT_EQ(capturer.error().kind(), Kind::Connect);
    // Only the prefix with the full socket path is checked; the system error text after the final
    // colon is left open.
    EXPECT_TRUE(capturer.error().to_string().starts_with("wayland connect: " + (dir.path() / "wayland-none").string() +
                                                         ": "));
}

TEST(CursorCapturer, ArgbCursorKeepsItsTransparentPixels) {
    Fixture fixture(argb_cursor());
    auto capturer = fixture.connect();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    for (int round = 0; round < 2; ++round) {  // the frame of the first capture is gone before the second
        // Each call asks the fake for a fresh frame and converts its buffer.
        auto update = capturer->capture_cursor();
        ASSERT_TRUE(update.has_value()) << update.error().to_string();
        EXPECT_TRUE(update->visible);
        EXPECT_EQ(update->width, 2u);
        EXPECT_EQ(update->height, 2u);
        EXPECT_EQ(update->x, 100);
        EXPECT_EQ(update->y, 50);
        EXPECT_EQ(update->hotspot_x, 1);
        EXPECT_EQ(update->hotspot_y, -2);
        // The red and blue channels are swapped from the script's BGRA bytes, and every alpha is
        // kept, including 0 and 128.
        const std::vector<uint8_t> expected{255, 0, 0, 255, /**/ 9, 9, 9, 0, /**/ 0, 200, 0, 128, /**/ 0, 0, 255, 255};
        EXPECT_EQ(update->image_rgba, expected);
    }
    // One frame per capture: nothing from the first round is reused in the second.
    EXPECT_EQ(fixture.fake.frames_created(), 2);
    // Successful captures leave the capturer usable.
    EXPECT_FALSE(capturer->lost());
}

TEST(CursorCapturer, Bg24OnlyGivesAThreeBytePixelBufferAndAnOpaqueImage) {
    CursorScript script;
    script.width = 2;
    script.height = 1;
    script.shm_formats = {SHM_BG24};
    script.pixels = {10, 20, 30, /**/ 40, 50, 60};  // R, G, B in memory
    Fixture fixture(script);
    auto capturer = fixture.connect();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    // The fake fails any frame whose buffer does not match 2x1 BG24 with packed rows.
    auto update = capturer->capture_cursor();
    ASSERT_TRUE(update.has_value()) << update.error().to_string();
    // Each three-byte pixel gains an alpha of 255, so 10,20,30 becomes 10,20,30,255.
    EXPECT_EQ(update->image_rgba, (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(CursorCapturer, PointerOffTheOutputIsInvisibleWithoutAFrame) {
    CursorScript script = argb_cursor();
    // The fake reports the pointer as not being on the output.
    script.pointer_leaves = true;
    Fixture fixture(script);
    auto capturer = fixture.connect();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    auto update = capturer->capture_cursor();
    ASSERT_TRUE(update.has_value()) << update.error().to_string();
    // The whole update must equal a default CursorUpdate, not just have its visible flag cleared.
    EXPECT_EQ(*update, protocol::CursorUpdate{});
    EXPECT_FALSE(update->visible);
    // No frame is requested while the pointer is off the output.
    EXPECT_EQ(fixture.fake.frames_created(), 0);

    // Coming back makes it visible again.
    fixture.fake.change_cursor([](CursorScript& s) { s.pointer_leaves = false; });
    // Polls up to 100 times, 10 ms apart (about one second in all). The change is applied on the
    // fake's thread and may not show on the very next capture.
    for (int attempt = 0; attempt < 100 && !update->visible; ++attempt) {
        usleep(10'000);
        update = capturer->capture_cursor();
        ASSERT_TRUE(update.has_value()) << update.error().to_string();
    }
    EXPECT_TRUE(update->visible);
}

TEST(CursorCapturer, FrameThatIsNeverAnsweredTimesOutAfter51Roundtrips) {
    struct Case {
        CursorScript::Frames frames;
        int ready_at;
        bool captured;
    };
    // The capturer checks the frame's flags only between roundtrips and gives up after 51. A frame
    // ready by the 50th roundtrip is taken; one that becomes ready during the 51st is not.
    const Case cases[] = {
        {CursorScript::Frames::NeverComplete, 0, false},
        // An answer during the 51st roundtrip comes too late: the flags are not looked at again.
        {CursorScript::Frames::ReadyAtRoundtrip, 51, false},
        {CursorScript::Frames::ReadyAtRoundtrip, 50, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ready_at);
        CursorScript script = argb_cursor();
        script.frames = c.frames;
        script.ready_at_roundtrip = c.ready_at;
        Fixture fixture(script);
        auto capturer = fixture.connect();
        ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
        auto update = capturer->capture_cursor();
        if (c.captured) {
            ASSERT_TRUE(update.has_value()) << update.error().to_string();
            // A frame that arrives stops the waiting after exactly 50 roundtrips.
            EXPECT_EQ(fixture.fake.roundtrips_since_capture(), 50);
            continue;
        }
        ASSERT_FALSE(update.has_value());
        EXPECT_EQ(update.error().to_string(), "capture failed: timed out waiting for cursor frame");
        // A timeout uses all 51 roundtrips, and it is not fatal: the capturer stays usable.
        EXPECT_EQ(fixture.fake.roundtrips_since_capture(), 51);
        EXPECT_FALSE(capturer->lost());
    }
}

TEST(CursorCapturer, StoppedSessionIsPermanent) {
    CursorScript script = argb_cursor();
    // The fake stops the session after it has served one frame.
    script.frames = CursorScript::Frames::StopAfterFirst;
    Fixture fixture(script);
    auto capturer = fixture.connect();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    auto first = capturer->capture_cursor();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // Every later call fails with the same message without requesting another frame.
    for (int call = 0; call < 3; ++call) {
        auto later = capturer->capture_cursor();
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error().to_string(), "cursor capture session stopped by the compositor");
    }
    EXPECT_TRUE(capturer->lost());
    // Only the first capture created a frame.
    EXPECT_EQ(fixture.fake.frames_created(), 1);
}

TEST(CursorCapturer, SizesBeyondTheBoundOrWithoutAFormatAreRefusedBeforeAnyFrame) {
    struct Case {
        uint32_t width, height;
        std::vector<uint32_t> formats;
        const char* display;
    };
    // The bound is 1024 on each side, and 1025 is already refused. Huge values are refused by
    // comparison, before any size arithmetic. With no format offered at all, the error concerns
    // the missing buffer constraints instead.
    const Case cases[] = {
        {2000, 2000, {SHM_ARGB8888}, "capture failed: cursor size 2000x2000 is beyond 1024x1024"},
        {1025, 1, {SHM_ARGB8888}, "capture failed: cursor size 1025x1 is beyond 1024x1024"},
        {1, 1025, {SHM_BG24}, "capture failed: cursor size 1x1025 is beyond 1024x1024"},
        // width x 4 wraps to 4 in 32 bits: never turned into a stride.
        {0x40000001, 1, {SHM_ARGB8888}, "capture failed: cursor size 1073741825x1 is beyond 1024x1024"},
        {0xFFFFFFFF, 0xFFFFFFFF, {SHM_XRGB8888}, "capture failed: cursor size 4294967295x4294967295 is beyond 1024x1024"},
        {4, 4, {}, "compositor never sent buffer constraints for the cursor session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        CursorScript script = argb_cursor();
        script.width = c.width;
        script.height = c.height;
        script.shm_formats = c.formats;
        Fixture fixture(script);
        auto capturer = fixture.connect();
        ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
        auto update = capturer->capture_cursor();
        ASSERT_FALSE(update.has_value());
        EXPECT_EQ(update.error().to_string(), c.display);
        // The size and format checks happen before a frame is created.
        EXPECT_EQ(fixture.fake.frames_created(), 0);
        // A refusal does not mark the capturer lost.
        EXPECT_FALSE(capturer->lost());
    }
}

TEST(CursorCapturer, AHungCompositorIsGivenUpOn) {
    Fixture fixture(argb_cursor());
    auto capturer = fixture.connect();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    // The compositor's thread stops answering for longer than a roundtrip may take.
    fixture.fake.change_cursor([](CursorScript&) { std::this_thread::sleep_for(std::chrono::seconds(4)); });
    auto update = capturer->capture_cursor();
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().to_string(), "capture failed: roundtrip for cursor state: timed out after 2000 ms");
    // A timed-out roundtrip is not taken as a lost compositor.
    EXPECT_FALSE(capturer->lost());
}

TEST(CursorCapturer, ACompositorThatWentAwayIsLostForGood) {
    test::TempDir dir;
    // The fake is held by a unique_ptr so it can be destroyed while the capturer still lives.
    auto fake = std::make_unique<FakeCursorCompositor>(dir.path(), argb_cursor());
    auto capturer = CursorCapturer::connect(fake->socket_name(), dir.path().string(), this_process());
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    ASSERT_TRUE(capturer->capture_cursor().has_value());
    // Destroying the fake shuts down the compositor end of the connection.
    fake.reset();
    auto update = capturer->capture_cursor();
    ASSERT_FALSE(update.has_value());
    // Only the prefix is fixed; the reason after it depends on how the connection failed.
    EXPECT_TRUE(update.error().to_string().starts_with("capture failed: roundtrip for cursor state: "))
        << update.error().to_string();
    // Unlike a timeout, a failed connection marks the capturer lost.
    EXPECT_TRUE(capturer->lost());
}

TEST(CursorCapturer, ZeroSizeIsAnInvisibleCursor) {
    CursorScript script = argb_cursor();
    // Zero width with a nonzero height still means no cursor: it is invisible and no frame is
    // requested.
    script.width = 0;
    Fixture fixture(script);
    auto capturer = fixture.connect();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    auto update = capturer->capture_cursor();
    ASSERT_TRUE(update.has_value()) << update.error().to_string();
    EXPECT_FALSE(update->visible);
    EXPECT_EQ(fixture.fake.frames_created(), 0);
}

// ---- the conversion ----

UniqueFd memfd_with(const std::vector<uint8_t>& bytes) {
    // The memory file is exactly as large as the bytes written into it.
    auto fd = create_memfd(bytes.size());
    // EXPECT rather than ASSERT, since ASSERT_* cannot be used in a function that returns a value.
    EXPECT_TRUE(fd.has_value());
    // pwrite at offset 0 leaves the descriptor's file offset untouched.
    EXPECT_EQ(::pwrite(fd->get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return std::move(*fd);
}

TEST(ReadShmToRgbaPreservingAlpha, EveryFormatAsTheTableSays) {
    const std::vector<uint8_t> four{1, 2, 3, 4};
    const std::vector<uint8_t> three{1, 2, 3};
    struct Case {
        uint32_t format;
        std::vector<uint8_t> source;
        std::vector<uint8_t> rgba;
    };
    // Each case converts one pixel. Blue-first layouts map source bytes 1,2,3 to RGB 3,2,1; the
    // others keep 1,2,3. Formats with an alpha byte keep it as 4, X formats and three-byte formats
    // give 255. An unknown format is treated as four bytes.
    const Case cases[] = {
        {SHM_ARGB8888, four, {3, 2, 1, 4}}, {SHM_AR24, four, {3, 2, 1, 4}},
        {SHM_XRGB8888, four, {3, 2, 1, 255}}, {SHM_XR24, four, {3, 2, 1, 255}},
        {SHM_AB24, four, {1, 2, 3, 4}}, {SHM_XB24, four, {1, 2, 3, 255}},
        {SHM_BG24, three, {1, 2, 3, 255}}, {SHM_RG24, three, {3, 2, 1, 255}},
        // Unknown: guessed as BGRA with its alpha.
        {fourcc('Y', 'U', 'Y', 'V'), four, {3, 2, 1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Bytes per pixel must equal the source size: 4 or 3 for known formats, and 4 for the
        // unknown one.
        EXPECT_EQ(cursor_bytes_per_pixel(c.format), c.source.size());
        const auto fd = memfd_with(c.source);
        // Length and stride are both the size of one pixel, so the single row fills the mapping
        // exactly.
        auto rgba = read_shm_to_rgba_preserving_alpha(fd.get(), c.source.size(), 1, 1,
                                                      static_cast<uint32_t>(c.source.size()), c.format);
        ASSERT_TRUE(rgba.has_value()) << rgba.error().to_string();
        EXPECT_EQ(*rgba, c.rgba);
    }
}

TEST(ReadShmToRgbaPreservingAlpha, NeverReadsOutsideTheMapping) {
    const auto fd = memfd_with(std::vector<uint8_t>(64, 7));
    // Width 4 at 4 bytes per pixel needs a stride of at least 16, so 12 is refused with a Shm
    // error.
    const auto short_stride = read_shm_to_rgba_preserving_alpha(fd.get(), 64, 4, 2, 12, SHM_ARGB8888);
    ASSERT_FALSE(short_stride.has_value());
    EXPECT_EQ(short_stride.error().kind(), Kind::Shm);
    // Stride 16 times 5 rows needs 80 bytes, more than the 64-byte mapping.
    const auto too_tall = read_shm_to_rgba_preserving_alpha(fd.get(), 64, 4, 5, 16, SHM_ARGB8888);
    ASSERT_FALSE(too_tall.has_value());
    EXPECT_EQ(too_tall.error().kind(), Kind::Shm);
    // With a zero length, mmap itself refuses, and its errno text is passed through.
    const auto nothing = read_shm_to_rgba_preserving_alpha(fd.get(), 0, 4, 0, 16, SHM_ARGB8888);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().to_string(), "shm error: mmap failed: Invalid argument");
}

}  // namespace
}  // namespace zephrane::compositor
