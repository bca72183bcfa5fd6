#pragma once
// zephrane-client's session commands: create or attach, then actions on the running session
// in the order given (screenshot, record, resize, type, key, move, click, scroll, wait, any of
// them repeatedly), ending with detach (the default) or close.
//
//   zephrane-client create --app zephrane-test-app --size 1280x720 screenshot --out a.png
//   zephrane-client create --app foot type 'héllo 😀' key Return click 100 200 screenshot --out a.png
//   zephrane-client attach s0123456789ab resize 800x600 record --seconds 5 --out b.mkv close
#include "client/client.h"
#include "client/tool/action_chain.h"

#include <CLI/CLI.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zephrane::client {

class SessionCommands {
public:
    // Adds "create" and "attach" (with their actions) to the tool's command line.
    explicit SessionCommands(CLI::App& app);
    ~SessionCommands();
    SessionCommands(const SessionCommands&) = delete;
    SessionCommands& operator=(const SessionCommands&) = delete;

    // Whether the command line chose one of these commands.
    bool parsed() const;
    // The actions given after the command, or what is wrong with them (a command-line error,
    // reported before connecting).
    std::expected<std::vector<Action>, std::string> actions() const;
    // Runs the chosen command and its actions on a greeted (and authenticated) client; the
    // exit status.
    int run(Client& client, const std::vector<Action>& actions, bool json);

private:
    struct Options;
    std::unique_ptr<Options> options_;
};

}  // namespace zephrane::client
