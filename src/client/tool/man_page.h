#pragma once
// zephrane-client(1), written from the tool's own command description (the one --help shows),
// commands and actions included.
#include <CLI/CLI.hpp>

#include <string>

namespace zephrane::client {

std::string client_man_page(const CLI::App& app, const std::string& version);

}  // namespace zephrane::client
