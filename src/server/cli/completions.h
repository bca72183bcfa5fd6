#pragma once
// Shell completion scripts for zephrane-server, generated from option_table(): every option
// is offered, --completions completes the shell names and the path options complete files.
#include "server/cli/args.h"

#include <string>

namespace zephrane::server::cli {

std::string completion_script(Shell shell);

}  // namespace zephrane::server::cli
