#pragma once
// The system user an isolated session runs as, and that user's runtime directory.
#include "compositor/backend/child.h"

#include <sys/types.h>

#include <expected>
#include <string>

namespace zephrane::compositor {

struct TargetUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;  // from the password database, invalid UTF-8 replaced
};

// Looks the name up in the password database. Refuses unknown users, users that resolve
// to uid 0 and users without a home directory, with the texts the launch error embeds.
// Creates nothing.
std::expected<TargetUser, std::string> resolve_target_user(const std::string& name);

// "/run/user/<uid>". When it does not exist it is created (with missing parents), given to
// the user and set to mode 0700; an existing directory is used as it is.
std::expected<std::string, std::string> ensure_runtime_dir(const TargetUser& user);

// The credentials the child switches to: the user's gid, uid and supplementary groups.
std::expected<Credentials, std::string> credentials_for(const TargetUser& user);

}  // namespace zephrane::compositor
