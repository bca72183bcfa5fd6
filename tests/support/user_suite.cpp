/*
 * Readies the X11 socket directory, then creates the suite's shared throwaway user.
 */
#include "support/user_suite.h"

#include "support/x11_socket_dir.h"

namespace zephrane::test {

void ThrowawayUserSuite::create_suite_user(const std::string& name, const std::string& password) {
    // A failed ASSERT returns here, so no user is made.
    ASSERT_EQ(prepare_x11_socket_dir(), "");
    user_ = std::make_unique<ThrowawayUser>(name, password);
}

}  // namespace zephrane::test
