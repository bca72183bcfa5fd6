#pragma once
// Connecting to a Unix stream socket by path.
#include "common/unique_fd.h"

#include <sys/socket.h>

#include <expected>
#include <string>

namespace zephrane {

// A connected socket (close-on-exec, blocking), or the errno of the failed step. Never waits:
// a listener whose backlog is full gives EAGAIN.
std::expected<UniqueFd, int> connect_unix_socket(const std::string& path);

// Who is at the other end of a connected Unix socket, as the kernel recorded it (for a
// listening socket's connection: the process that listened); or the errno.
std::expected<ucred, int> peer_credentials(int fd);

}  // namespace zephrane
