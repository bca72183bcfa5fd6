#pragma once
// What the server decided at start-up that every connection it serves follows.
#include "compositor/backend/compositor_choice.h"

#include <cstddef>

namespace zephrane::server {

// The number of connections one listener serves at the same time.
inline constexpr std::size_t MAX_SESSIONS = 32;

struct ConnectionPolicy {
    bool auth = false;  // PAM exchange before session control
    compositor::CompositorPrograms compositors;  // what new sessions run on
};

}  // namespace zephrane::server
