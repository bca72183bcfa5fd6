/*
 * Turns a user name into what an isolated session runs under. resolve_target_user reads the
 * password entry and checks it. ensure_runtime_dir and credentials_for both take the TargetUser it
 * returns: the first prepares /run/user/<uid>, the second gathers the supplementary groups. Every
 * failure comes back as error text rather than an exception.
 */
#include "compositor/backend/target_user.h"

#include "common/utf8.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zephrane::compositor {

std::expected<TargetUser, std::string> resolve_target_user(const std::string& name) {
    const std::string no_such_user = "cannot isolate session: no such system user '" + name + "'";
    // c_str() would cut the name at an embedded NUL and look up a shorter name, so such a name is
    // reported as an unknown user.
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(no_such_user);
    }
    // getpwnam_r reports ERANGE when the buffer is too small. The buffer then doubles (4096, 8192,
    // ...) until it reaches 1 MiB, and an ERANGE at that size ends the loop and is reported as a
    // failure.
    constexpr std::size_t max_buffer = 1024 * 1024;
    std::vector<char> buffer(4096, 0);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while (true) {
        rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc != ERANGE || buffer.size() >= max_buffer) {
            break;
        }
        buffer.assign(buffer.size() * 2, 0);
    }
    if (rc != 0) {
        return std::unexpected("getpwnam_r(" + name + ") failed: errno " + std::to_string(rc));
    }
    // A return of 0 with no entry means the user does not exist, which is distinct from a lookup
    // error.
    if (found == nullptr) {
        return std::unexpected(no_such_user);
    }
    if (found->pw_uid == 0) {
        return std::unexpected("refusing to run an isolated session as uid 0 (user '" + name +
                               "' resolved to root) - this would defeat session isolation entirely");
    }
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::unexpected("user '" + name + "' has no home directory in passwd");
    }
    // pw_dir points into the local buffer, so it is turned into an owned string here, with
    // malformed bytes replaced.
    return TargetUser{name, found->pw_uid, found->pw_gid, utf8::to_lossy(found->pw_dir)};
}

std::expected<std::string, std::string> ensure_runtime_dir(const TargetUser& user) {
    // For uid 1000 this is "/run/user/1000".
    const std::string path = "/run/user/" + std::to_string(user.uid);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return path;
    }
    std::error_code ec;
    // Missing parents are created too. The new directory belongs to the calling process, which is
    // why only the final directory is then given to the user and set to 0700.
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return std::unexpected("mkdir " + path + ": " + ec.message());
    }
    if (::chown(path.c_str(), user.uid, user.gid) < 0) {
        return std::unexpected("chown " + path + " to uid=" + std::to_string(user.uid) +
                               " gid=" + std::to_string(user.gid) + ": " + system_error_text(errno));
    }
    if (::chmod(path.c_str(), 0700) < 0) {
        return std::unexpected("chmod " + path + " to 0700: " + system_error_text(errno));
    }
    return path;
}

std::expected<Credentials, std::string> credentials_for(const TargetUser& user) {
    // The group list initgroups would install, looked up here rather than in the forked
    // child, where reading the group database is not safe.
    int count = 32;
    std::vector<gid_t> groups;
    while (true) {
        groups.resize(static_cast<std::size_t>(count));
        int n = count;
        // When the array is too small, getgrouplist returns -1 and sets n to the count it needs.
        // On success, n is the real count and the vector shrinks to it.
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            break;
        }
        // If n did not grow, the size doubles instead. For example, 32 becomes 64, and at 65536
        // the lookup gives up. Otherwise the next try uses n, for example 40.
        if (n <= count) {
            if (count >= 65536) {
                return std::unexpected("getgrouplist(" + user.name + ") failed");
            }
            n = count * 2;
        }
        count = n;
    }
    return Credentials{user.uid, user.gid, std::move(groups)};
}

}  // namespace zephrane::compositor
