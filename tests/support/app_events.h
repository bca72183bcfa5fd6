#pragma once
// The fixture app's event log (tests/fixtures/test_app): one JSON object a line, appended as
// the app sees input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace zephrane::test {

class AppEvents {
public:
    explicit AppEvents(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    std::vector<std::string> lines() const;
    // Lines written from now on count as new.
    void mark() { seen_ = lines().size(); }
    std::vector<std::string> since_mark() const;
    // Waits until a line written since the mark contains every one of the parts; the failure
    // lists the lines there are.
    ::testing::AssertionResult wait_for(const std::vector<std::string>& parts,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    std::filesystem::path path_;
    std::size_t seen_ = 0;
};

}  // namespace zephrane::test
