#pragma once
// Small helpers for tests that wait on real processes and read their logs.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace zephrane::test {

// Polls the condition every 50 ms until it holds (true) or the limit passes (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

// How often needle occurs in text (overlapping occurrences counted).
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace zephrane::test
