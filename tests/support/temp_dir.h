#pragma once
// A private directory under TMPDIR (mode 0700), removed with its contents when dropped.
#include <filesystem>
#include <string>

namespace zephrane::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes a shell script into dir that every user may read (for sessions that run it as
// another user); returns its path.
std::filesystem::path write_shared_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body);

}  // namespace zephrane::test
