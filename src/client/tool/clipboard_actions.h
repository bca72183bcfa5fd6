#pragma once
// zephrane-client's clipboard actions: putting text and files on the session's clipboard, and
// waiting for the next change there.
#include "client/client.h"

#include <expected>
#include <string>
#include <vector>

namespace zephrane::client {

std::expected<void, Error> clip_set(Client& client, const std::string& text);
// Sends the files (regular files, at most 12 MiB in all) and says how many went.
std::expected<void, Error> clip_set_files(Client& client, const std::vector<std::string>& paths);
// Waits for the next remote change: prints text, or saves files into `dir` and prints their
// paths (as JSON with `json`).
std::expected<void, Error> clip_wait(Client& client, double seconds, const std::string& dir, bool json);

}  // namespace zephrane::client
