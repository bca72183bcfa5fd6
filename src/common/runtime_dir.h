#pragma once
// The calling user's runtime directory, where session records, compositor sockets and the
// sound server live.
#include <string>

namespace zephrane {

// XDG_RUNTIME_DIR when it holds an absolute path in valid UTF-8, otherwise the
// conventional /run/user/<real uid>. An empty or relative value is refused: every path
// built on it would be taken relative to the working directory.
std::string own_runtime_dir();

}  // namespace zephrane
