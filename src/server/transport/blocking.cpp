/*
 * Holds the process-wide pools for blocking work, each built on its first call and never freed.
 */
#include "server/transport/blocking.h"

#include "server/transport/admission.h"

#include <algorithm>
#include <thread>

namespace zephrane::server {

// Twice the reported cores, at least 4: 8 cores give 16, and an unknown count (0) gives 4.
asio::thread_pool& blocking_pool() {
    // Deliberately leaked: see the header.
    static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency() * 2));
    return *pool;
}

asio::thread_pool& pam_pool() {
    static auto* pool = new asio::thread_pool(MAX_SESSIONS);
    return *pool;
}

}  // namespace zephrane::server
