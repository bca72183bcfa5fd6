/*
 * Reads a file whole in binary mode; a missing file gives an empty string.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace zephrane::test {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zephrane::test
