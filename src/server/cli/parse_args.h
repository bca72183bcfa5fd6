#pragma once
// Reads the command line into Args with the options of option_table().
#include "server/cli/args.h"

#include <expected>
#include <iosfwd>

namespace zephrane::server::cli {

// The parser handled the command line itself (help, version or an error) and the process
// should exit with this status: 0 after --help/--version, 2 after an error.
struct ParseExit {
    int status;
};

// --help and --version print to `out`; errors print the message and usage to `err`.
std::expected<Args, ParseExit> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace zephrane::server::cli
