// The completion scripts printed by --completions, run by the real shells: each script loads
// without error and completes every option, the shell names after --completions and files
// after the path options.
#include "pty_shell.h"
#include "server_env.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace zephrane::test;

namespace {

// Every option the scripts must offer at an empty or "-" word. Results are compared as sets, so
// the order a shell prints them in and any repeats do not matter.
const std::set<std::string> ALL_OPTIONS = {
    "--subsystem", "-p",          "--port",          "-b",          "--bind",          "--tls",
    "--tls-cert",  "--tls-key",   "--auth",          "--quic",      "--quic-port",     "--app-compositor",
    "--desktop-compositor",       "--completions",
    "--list-sessions", "--close-session", "-h",      "--help",      "-V",              "--version"};
const std::set<std::string> SHELLS = {"bash", "elvish", "fish", "powershell", "zsh"};
const std::set<std::string> APP_COMPOSITORS = {"auto", "cage", "sway"};
const std::set<std::string> DESKTOP_COMPOSITORS = {"auto", "labwc", "sway"};
// This is the only file in the work directory, so a file completion of "probe" has exactly one
// expected match.
const std::string PROBE_FILE = "probe-cert.pem";

// Drops blank lines. With an empty COMPREPLY, printf still prints its format once and outputs a
// lone "\n". That line becomes "" and is removed here, which is what lets the --port case compare
// as empty.
std::set<std::string> non_empty(const std::vector<std::string>& lines) {
    std::set<std::string> out;
    for (const auto& l : lines) {
        if (!l.empty()) {
            out.insert(l);
        }
    }
    return out;
}

// getline strips each newline and stops at end of input, so a trailing "\n" does not produce an
// extra empty element.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

class Completions : public ::testing::Test {
protected:
    ServerEnv server;
    // Members are initialised in declaration order, so server exists before its scratch directory
    // is used here.
    fs::path work = server.scratch() / "work";

    void SetUp() override {
        fs::create_directories(work);
        // An empty file is enough, because only its name is completed. Each shell runs with work
        // as its current directory, so relative path completion finds it.
        std::ofstream(work / PROBE_FILE) << "";
    }

    // Uses EXPECT rather than ASSERT, so a failing generator still writes its stdout (possibly
    // empty) to scratch/completion.<shell>. The calling test then fails on the syntax check or the
    // loading step.
    fs::path script(const std::string& shell) {
        auto r = server.run({"--completions", shell});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        fs::path path = server.scratch() / ("completion." + shell);
        std::ofstream(path) << r.out;
        return path;
    }

    // HOME points at the scratch directory so no rc or history files from the real home are read.
    // PATH and locale are fixed so results do not depend on the machine.
    std::vector<std::string> shell_env() const {
        return {"HOME=" + server.scratch().string(), "TERM=xterm", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    }
};

}  // namespace

TEST_F(Completions, Bash) {
    fs::path path = script("bash");
    // -n parses the script without running it, so a syntax error is reported before any completion
    // is tried.
    auto syntax = run_process({"bash", "-n", path.string()});
    ASSERT_EQ(syntax.status, 0) << syntax.err;

    // COMP_WORDS as bash builds them; "=" is a word of its own.
    auto complete = [&](const std::string& words) {
        // The last word is the one being completed, because COMP_CWORD is the index of the last
        // array element. For example, "zephrane-server --completions = f" gives four words, so
        // COMP_CWORD is 3 and the script completes "f" after the separate "=" word.
        std::string code = "source " + path.string() + " && COMP_WORDS=(" + words +
                           ") && COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )) && _zephrane_server && "
                           "printf '%s\\n' \"${COMPREPLY[@]}\"";
        // cwd is work so the --tls-key case completes against the probe file.
        auto r = run_process({"bash", "-c", code}, {.env = shell_env(), .cwd = work});
        EXPECT_EQ(r.status, 0) << r.err;
        return non_empty(split_lines(r.out));
    };
    EXPECT_EQ(complete("zephrane-server ''"), ALL_OPTIONS);
    EXPECT_EQ(complete("zephrane-server --completions ''"), SHELLS);
    EXPECT_EQ(complete("zephrane-server --completions = f"), std::set<std::string>{"fish"});
    EXPECT_EQ(complete("zephrane-server --app-compositor ''"), APP_COMPOSITORS);
    EXPECT_EQ(complete("zephrane-server --desktop-compositor = s"), std::set<std::string>{"sway"});
    EXPECT_EQ(complete("zephrane-server --tls-key probe"), std::set<std::string>{PROBE_FILE});
    // --port takes a number, so the script must offer nothing at all, neither options nor files.
    EXPECT_TRUE(complete("zephrane-server --port ''").empty());

    // complete -p prints how the command is registered. The expected line requires the
    // _zephrane_server function called above to be the one bound to the command.
    auto registered = run_process({"bash", "-c", "source " + path.string() + " && complete -p zephrane-server"});
    EXPECT_EQ(registered.out, "complete -F _zephrane_server zephrane-server\n");
}

TEST_F(Completions, Fish) {
    fs::path path = script("fish");
    // --no-config keeps user configuration out, and -n only parses the script.
    auto syntax = run_process({"fish", "--no-config", "-n", path.string()});
    ASSERT_EQ(syntax.status, 0) << syntax.err;

    auto complete = [&](const std::string& line) {
        // complete -C prints the candidates for the given line. The line is wrapped in single
        // quotes, so it must not contain one.
        auto r = run_process({"fish", "--no-config", "-c", "source " + path.string() + "; complete -C'" + line + "'"},
                             {.env = shell_env(), .cwd = work});
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> out;
        for (const auto& l : split_lines(r.out)) {
            // If a line has no tab, find returns npos and substr keeps the whole line.
            out.insert(l.substr(0, l.find('\t')));  // candidate, then its description
        }
        return out;
    };
    EXPECT_EQ(complete("zephrane-server -"), ALL_OPTIONS);
    EXPECT_EQ(complete("zephrane-server --completions "), SHELLS);
    EXPECT_EQ(complete("zephrane-server --desktop-compositor "), DESKTOP_COMPOSITORS);
    EXPECT_EQ(complete("zephrane-server --tls-cert probe"), std::set<std::string>{PROBE_FILE});
}

TEST_F(Completions, Zsh) {
    fs::path path = script("zsh");
    auto syntax = run_process({"zsh", "-n", path.string()});
    ASSERT_EQ(syntax.status, 0) << syntax.err;

    // Completion in zsh needs the line editor, so an interactive zsh runs on a pseudo-terminal. -f
    // skips all startup files.
    PtyShell zsh({"zsh", "-f", "-i"}, shell_env(), work);
    fs::path out = server.scratch() / "zsh.out";
    // Every match the completion system adds is also written to `out`.
    zsh.type("autoload -Uz compinit && compinit -u -D && source " + path.string() +
                 " && compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"$@\"; "
                 "return $?; fi; local -a hits; builtin compadd -A hits \"$@\"; print -rl -- $hits >> " +
                 out.string() + "; builtin compadd \"$@\"; } && print DONE > " + out.string() + "\r",
             std::chrono::milliseconds(0));
    // DONE is written only after every step of the && chain succeeds. Waiting for it therefore
    // confirms that compinit ran, the script was sourced and the compadd wrapper was defined
    // before any completion is typed.
    ASSERT_NO_THROW(zsh.lines_until_done(out));

    auto complete = [&](const std::string& line) {
        // Removing the file first keeps matches and the DONE from the previous call out of this
        // result.
        fs::remove(out);
        // The line editor reads keys in order: Tab completes, ^U (kill-whole-line) then drops
        // the line, and only then is the marker command read. (^C would arrive as a signal,
        // overtaking a completion still running.)
        zsh.type(line + "\t\x15print DONE >> " + out.string() + "\r", std::chrono::milliseconds(0));
        return non_empty(zsh.lines_until_done(out));
    };
    // The screen contents are attached to the first check, where a script that failed to load
    // would show up.
    EXPECT_EQ(complete("zephrane-server -"), ALL_OPTIONS) << zsh.screen();
    EXPECT_EQ(complete("zephrane-server --completions "), SHELLS);
    EXPECT_EQ(complete("zephrane-server --app-compositor "), APP_COMPOSITORS);
    EXPECT_EQ(complete("zephrane-server --tls-cert probe"), std::set<std::string>{PROBE_FILE});
}

TEST_F(Completions, Elvish) {
    fs::path path = script("elvish");
    // -norc keeps any user rc file from defining its own completers.
    PtyShell elvish({"elvish", "-norc"}, shell_env(), work);
    fs::path out = server.scratch() / "elvish.out";
    // edit: exists only in the interactive shell, so the script is compiled and run there;
    // a compilation error stops the line before DONE is written.
    elvish.type("eval (slurp < " + path.string() + "); echo DONE > " + out.string() + "\r",
                std::chrono::milliseconds(0));
    ASSERT_NO_THROW(elvish.lines_until_done(out));

    auto complete = [&](const std::string& words) {
        fs::remove(out);
        // Calls the completer registered for zephrane-server directly, passing the command name as
        // the first word. Each candidate's stem is printed. A final '' makes the word being
        // completed empty.
        elvish.type("$edit:completion:arg-completer[zephrane-server] zephrane-server " + words +
                    " | each {|c| echo $c[stem] } > " + out.string() + "; echo DONE >> " + out.string() + "\r");
        return non_empty(elvish.lines_until_done(out));
    };
    EXPECT_EQ(complete("''"), ALL_OPTIONS) << elvish.screen();
    EXPECT_EQ(complete("--completions ''"), SHELLS);
    EXPECT_EQ(complete("--app-compositor ''"), APP_COMPOSITORS);
    EXPECT_EQ(complete("--desktop-compositor ''"), DESKTOP_COMPOSITORS);
    EXPECT_EQ(complete("--tls-key probe"), std::set<std::string>{PROBE_FILE});
    // --bind takes an address, so no candidates are expected.
    EXPECT_TRUE(complete("--bind ''").empty());
}

// No PowerShell on this machine: the script is checked for its shape and its candidates.
TEST_F(Completions, PowerShell) {
    const std::string text = read_file(script("powershell"));
    EXPECT_NE(text.find("Register-ArgumentCompleter -Native -CommandName 'zephrane-server'"), std::string::npos);
    for (const auto& option : ALL_OPTIONS) {
        // Each option must appear as a ParameterName result whose completion text and list text
        // are both the option itself.
        EXPECT_NE(text.find("[CompletionResult]::new('" + option + "', '" + option +
                            "', [CompletionResultType]::ParameterName"),
                  std::string::npos)
            << option;
    }
    // "auto" and "sway" occur in both compositor sets. The set union keeps one copy of each, so
    // every value is searched for once.
    std::set<std::string> values = SHELLS;
    values.insert(APP_COMPOSITORS.begin(), APP_COMPOSITORS.end());
    values.insert(DESKTOP_COMPOSITORS.begin(), DESKTOP_COMPOSITORS.end());
    for (const auto& shell : values) {
        EXPECT_NE(text.find("[CompletionResult]::new('" + shell + "', '" + shell +
                            "', [CompletionResultType]::ParameterValue"),
                  std::string::npos)
            << shell;
    }
    // Quotes in help texts are doubled inside PowerShell's single-quoted strings.
    EXPECT_NE(text.find("that''s fine"), std::string::npos);
    // Equal counts of opening and closing braces are a rough check that the script's blocks are
    // closed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '{'), std::count(text.begin(), text.end(), '}'));
}
