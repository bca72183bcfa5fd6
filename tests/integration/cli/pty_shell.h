#pragma once
// An interactive shell on a pseudo-terminal, for completion systems that only run inside a
// line editor (zsh's compsys, elvish's edit: module). Tests type into it and have the shell
// write what they want to know into a file.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zephrane::test {

class PtyShell {
public:
    PtyShell(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& cwd);
    ~PtyShell();
    PtyShell(const PtyShell&) = delete;
    PtyShell& operator=(const PtyShell&) = delete;

    // Types `keys` (use "\r" for Enter and "\t" for Tab), then reads the screen for `settle`.
    void type(std::string_view keys, std::chrono::milliseconds settle = std::chrono::milliseconds(300));
    // Reads the terminal until `file` holds a line "DONE" (or the timeout passes) and
    // returns the file's lines before it.
    std::vector<std::string> lines_until_done(const std::filesystem::path& file,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(15));
    const std::string& screen() const { return screen_; }

private:
    void drain(std::chrono::milliseconds duration);
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
};

}  // namespace zephrane::test
