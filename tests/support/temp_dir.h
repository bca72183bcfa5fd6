#pragma once
// A private directory under TMPDIR (mode 0700), removed with its contents when dropped.
#include <filesystem>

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

}  // namespace zephrane::test
