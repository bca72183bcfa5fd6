#pragma once
// A system user created for one test run (useradd) and removed with its home and runtime
// directory afterwards.
// Compositors refuse to run as root, and PAM checks need a real account.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace zephrane::test {

// prefix + "_" + this process's id: a name no other test run on the machine uses, so that
// suites running side by side never share (or delete) each other's users.
std::string unique_user_name(std::string_view prefix);

class ThrowawayUser {
public:
    // Creates the user (removing a stale one of the same name first); with a non-empty
    // password, sets it through chpasswd. Throws when the tools fail.
    explicit ThrowawayUser(std::string name, const std::string& password = "");
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace zephrane::test
