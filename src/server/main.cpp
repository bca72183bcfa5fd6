// zephrane-server: remote desktop server for headless Wayland sessions.
#include "server/cli/parse_args.h"
#include "server/startup.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
    // A peer that goes away must show up as a write error, not kill the server (standard
    // output is the connection in SSH-subsystem mode).
    std::signal(SIGPIPE, SIG_IGN);

    auto args = zephrane::server::cli::parse_args(argc, argv, std::cout, std::cerr);
    if (!args) {
        return args.error().status;
    }
    if (auto status = zephrane::server::run_one_shot(*args)) {
        return *status;
    }
    return zephrane::server::run_server(*args);
}
