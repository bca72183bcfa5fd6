#include "support/throwaway_user.h"

#include "support/process.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include <stdexcept>

namespace zephrane::test {
namespace {

std::vector<pid_t> pids_of_user(uid_t uid) {
    auto found = run_process({"pgrep", "-U", std::to_string(uid)});
    std::vector<pid_t> pids;
    std::istringstream lines(found.out);
    for (pid_t pid = 0; lines >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

}  // namespace

std::string unique_user_name(std::string_view prefix) {
    return std::string(prefix) + "_" + std::to_string(::getpid());
}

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
    // userdel refuses while the user has processes. The user exists only for this test run
    // (its name carries our pid), so what is left of it was started by this run: each is
    // ended by its pid.
    for (const pid_t pid : pids_of_user(uid_)) {
        ::kill(pid, SIGKILL);
    }
    // The runtime directory its sessions made goes too, while the uid is still this user's: a
    // user created later with the same uid must not find it, nor lose its own to this removal.
    std::error_code ignored;
    std::filesystem::remove_all("/run/user/" + std::to_string(uid_), ignored);
    run_process({"userdel", "-r", "-f", name_});
}

}  // namespace zephrane::test
