/*
 * Picks the runtime directory from XDG_RUNTIME_DIR when it is absolute UTF-8, otherwise from the
 * real user id.
 */
#include "common/runtime_dir.h"

#include "common/utf8.h"

#include <unistd.h>

#include <cstdlib>

namespace zephrane {

std::string own_runtime_dir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value != nullptr && value[0] == '/' && utf8::is_valid(value)) {
        return value;
    }
    return "/run/user/" + std::to_string(::getuid());
}

}  // namespace zephrane
