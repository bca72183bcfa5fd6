/*
 * Polls a condition until a deadline passes, and counts substrings.
 */
#include "support/polling.h"

#include <thread>

namespace zephrane::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition runs before the deadline check, so even a zero limit tests it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // The search resumes past each match, so "aaaa" with "aa" counts 2.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace zephrane::test
