#pragma once
// zephrane-server(1), written from the option table like --help and the completion scripts.
#include <string>

namespace zephrane::server::cli {

std::string server_man_page();

}  // namespace zephrane::server::cli
