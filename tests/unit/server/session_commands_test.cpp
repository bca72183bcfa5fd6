#include "server/registry/session_commands.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace reg = zephrane::server::registry;
using zephrane::test::ScopedEnv;
using zephrane::test::TempDir;

namespace {

reg::SessionRecord sample(std::string id, std::string mode, uint64_t created) {
    reg::SessionRecord r;
    r.session_id = std::move(id);
    r.compositor_pid = 4242;
    r.wayland_display = "wayland-1";
    r.mode = std::move(mode);
    r.width = 1920;
    r.height = 1080;
    r.created_at_unix = created;
    r.audio = true;
    return r;
}

const std::string HEADER = "SESSION ID       MODE             SIZE             AGE        PID AUDIO\n";

}  // namespace

TEST(FormatAge, LargestWholeUnit) {
    const std::pair<uint64_t, const char*> cases[] = {{0, "0s"},     {59, "59s"},    {60, "1m"},   {3599, "59m"},
                                                       {3600, "1h"}, {86399, "23h"}, {86400, "1d"}, {864000, "10d"}};
    for (auto [secs, text] : cases) {
        EXPECT_EQ(reg::format_age(secs), text) << secs;
    }
}

TEST(FormatSessionTable, FixedColumnsAndMinimumWidths) {
    const uint64_t now = 1'000'000;
    std::vector<reg::SessionRecord> records = {
        sample("s3fa9c0016b2e", "desktop", now - 125),
        sample("s000000000001", "app: /usr/bin/a-long-command", now + 30),  // created in the future: age 0
    };
    records[1].audio = false;
    records[1].compositor_pid = 7;
    records[1].width = 640;
    records[1].height = 480;
    EXPECT_EQ(reg::format_session_table(records, now),
              HEADER +
                  "s3fa9c0016b2e    desktop          1920x1080         2m       4242    on\n"
                  "s000000000001    app: /usr/bin/a-long-command 640x480           0s          7   off\n");
}

class CommandsOnRegistry : public ::testing::Test {
protected:
    TempDir runtime;
    ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().string()};

    // Live when its socket file exists: the compositor process is this test itself.
    reg::SessionRecord add_record(const std::string& id, uint64_t created, bool live) {
        if (live) {
            std::ofstream(runtime.path() / "wayland-5") << "";
        }
        auto r = sample(id, "desktop", created);
        r.compositor_pid = static_cast<uint32_t>(::getpid());
        r.wayland_display = live ? "wayland-5" : "wayland-none";
        r.runtime_dir = runtime.path().string();
        EXPECT_TRUE(reg::write(r));
        return r;
    }
};

TEST_F(CommandsOnRegistry, ListingWithoutSessions) {
    std::ostringstream out;
    reg::list_sessions(out);
    EXPECT_EQ(out.str(), "No active sessions.\n");
}

TEST_F(CommandsOnRegistry, ListingShowsLiveSessionsOldestFirst) {
    uint64_t now = reg::now_unix();
    add_record("s0000000000b2", now - 10, true);
    add_record("s0000000000a1", now - 7200, true);
    std::ostringstream out;
    reg::list_sessions(out);
    std::string text = out.str();
    ASSERT_EQ(text.rfind(HEADER, 0), 0u) << text;
    auto first = text.find("s0000000000a1");
    auto second = text.find("s0000000000b2");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(text.find("      2h"), std::string::npos) << text;
}

TEST_F(CommandsOnRegistry, ClosingReportsMissingIdsAndGoesOn) {
    // Not live, so closing it signals nobody (its pid is this test's own).
    add_record("s0000000000f1", 1, false);
    std::ostringstream out, err;
    std::vector<std::string> ids = {"x", "s0000000000f1", "s0000000000f1", "../etc"};
    EXPECT_EQ(reg::close_sessions(ids, out, err), 1);
    EXPECT_EQ(out.str(), "Closed session s0000000000f1\n");
    EXPECT_EQ(err.str(),
              "Error: no such session 'x'\n"
              "Error: no such session 's0000000000f1'\n"
              "Error: no such session '../etc'\n");

    std::ostringstream out2, err2;
    EXPECT_EQ(reg::close_sessions(std::vector<std::string>{}, out2, err2), 0);
}
