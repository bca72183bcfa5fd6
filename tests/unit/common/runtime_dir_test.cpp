// The runtime directory rule the registry, the compositor launch and the sound server share.
#include "common/runtime_dir.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

namespace zephrane {
namespace {

TEST(RuntimeDir, TakesAnAbsoluteUtf8ValueElseTheUsersDirectory) {
    const std::string fallback = "/run/user/" + std::to_string(::getuid());
    const struct {
        std::optional<std::string> value;  // nullopt: unset
        std::string expected;
    } cases[] = {
        {"/tmp/runtime-\xc3\xbc", "/tmp/runtime-\xc3\xbc"},
        {std::nullopt, fallback},
        {"", fallback},                 // would make every path relative to the working directory
        {"relative/runtime", fallback},  // likewise
        {"/r\xff", fallback},           // not UTF-8
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("XDG_RUNTIME_DIR", c.value);
        EXPECT_EQ(own_runtime_dir(), c.expected) << (c.value ? testing::PrintToString(*c.value) : "unset");
    }
}

}  // namespace
}  // namespace zephrane
