/*
 * Creates a uniquely named directory under the system temporary directory, removes it with all its
 * contents on destruction, and writes scripts that other users may read.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zephrane::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700; the
    // string's buffer is writable for this.
    std::string pattern = (std::filesystem::temp_directory_path() / "zephrane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path write_shared_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << body;
    namespace fs = std::filesystem;
    // Mode 0744: the owner may run the script, and everyone else may read it.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return path;
}

}  // namespace zephrane::test
