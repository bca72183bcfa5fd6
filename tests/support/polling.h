#pragma once
// Waiting for things that other processes do, and counting what they wrote.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace zephrane::test {

// Polls the condition every 50 ms until it holds (true) or the limit has passed (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

// How often needle occurs in text, without overlaps.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace zephrane::test
