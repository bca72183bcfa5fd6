// Prints zephrane-server(1); run by the build to make the installed manual page.
#include "server/cli/man_page.h"

#include <iostream>

int main() {
    std::cout << zephrane::server::cli::server_man_page();
    return std::cout ? 0 : 1;
}
