#include "server/session/user_rights.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zephrane::server {
namespace {

// The raw system calls change the calling thread only; the C library's wrappers would
// change every thread of the process. All three ids are set, so the thread cannot take
// root's rights back.
std::expected<void, std::string> become(const compositor::Credentials& c) {
    if (::syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0) {
        return std::unexpected("setgroups: " + compositor::system_error_text(errno));
    }
    if (::syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0) {
        return std::unexpected("setresgid " + std::to_string(c.gid) + ": " + compositor::system_error_text(errno));
    }
    if (::syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0) {
        return std::unexpected("setresuid " + std::to_string(c.uid) + ": " + compositor::system_error_text(errno));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> run_with_user_rights(const std::optional<compositor::Credentials>& credentials,
                                                      const std::function<void()>& job) {
    if (!credentials) {
        job();
        return {};
    }
    std::expected<void, std::string> outcome;
    std::thread helper([&] {
        outcome = become(*credentials);
        if (outcome) {
            job();
        }
    });
    helper.join();
    return outcome;
}

}  // namespace zephrane::server
