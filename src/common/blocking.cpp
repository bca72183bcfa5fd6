#include "common/blocking.h"

#include <algorithm>
#include <thread>

namespace zephrane {

asio::thread_pool& blocking_pool() {
    // Deliberately leaked: see the header.
    static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency() * 2));
    return *pool;
}

}  // namespace zephrane
