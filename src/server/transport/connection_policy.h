#pragma once
// What the server decided at start-up that every connection it serves follows.
#include "compositor/backend/compositor_choice.h"

namespace zephrane::server {

struct ConnectionPolicy {
    bool auth = false;  // PAM exchange before session control
    compositor::CompositorPrograms compositors;  // what new sessions run on
};

}  // namespace zephrane::server
