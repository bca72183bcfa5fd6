#include "support/throwaway_user.h"

#include "support/process.h"

#include <pwd.h>

#include <stdexcept>

namespace zephrane::test {

ThrowawayUser::ThrowawayUser(std::string name, const std::string& password) : name_(std::move(name)) {
    if (::getpwnam(name_.c_str()) != nullptr) {
        run_process({"userdel", "-r", "-f", name_});
    }
    auto made = run_process({"useradd", "-m", "-s", "/bin/sh", name_});
    if (made.status != 0) {
        throw std::runtime_error("useradd " + name_ + " failed: " + made.err);
    }
    if (!password.empty()) {
        SpawnOptions options;
        options.input = name_ + ":" + password + "\n";
        auto set = run_process({"chpasswd"}, options);
        if (set.status != 0) {
            throw std::runtime_error("chpasswd failed: " + set.err);
        }
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) {
        throw std::runtime_error("user " + name_ + " missing after useradd");
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

ThrowawayUser::~ThrowawayUser() {
    // Processes left by the user (compositors) would make userdel refuse.
    run_process({"pkill", "-KILL", "-u", name_});
    run_process({"userdel", "-r", "-f", name_});
}

}  // namespace zephrane::test
