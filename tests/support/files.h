#pragma once
// Reading what the code under test, or a program a test started, wrote to a file.
#include <filesystem>
#include <string>

namespace zephrane::test {

// The whole file, byte for byte; empty when it does not exist (yet) or cannot be read, so
// that a test may poll for a file another process writes.
std::string read_file(const std::filesystem::path& path);

}  // namespace zephrane::test
