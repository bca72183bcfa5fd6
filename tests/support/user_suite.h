#pragma once
// A fixture base for suites whose compositors run as a throwaway user (they refuse root):
// the user is created before the suite's first test and removed after its last.
#include "support/throwaway_user.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zephrane::test {

class ThrowawayUserSuite : public ::testing::Test {
protected:
    // For the suite's SetUpTestSuite: makes /tmp/.X11-unix fit for Xwayland (see
    // x11_socket_dir.h), then creates user_. Fails the suite when either fails.
    static void create_suite_user(const std::string& name, const std::string& password = "");
    static void TearDownTestSuite() { user_.reset(); }

    static inline std::unique_ptr<ThrowawayUser> user_;
};

}  // namespace zephrane::test
