/*
 * Checks Error::report: a lone message gives one line, and nested causes follow under "Caused
 * by:", indented and outermost first.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace zephrane {
namespace {

TEST(ErrorReport, MessageAloneHasNoCauseSection) {
    EXPECT_EQ(Error("bind failed").report(), "Error: bind failed\n");
}

TEST(ErrorReport, CausesAreListedOutermostFirst) {
    Error e("failed to start", Error("tls error", Error("No such file or directory")));
    EXPECT_EQ(e.report(),
              "Error: failed to start\n\nCaused by:\n    tls error\n    No such file or directory\n");
}

}  // namespace
}  // namespace zephrane
