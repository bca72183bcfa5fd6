#pragma once
// What a compositor can do for a session beyond showing its screen, judged from the globals
// it announces: remote input, output resize, clipboard sync and cursor shape capture.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "compositor/wayland/connection.h"

namespace zephrane::compositor {

// The interface names of every global the compositor on runtime_dir/socket_name (which must
// be `peer`, see WaylandConnection::open) announces. The error is the connection failure's
// text.
std::expected<std::vector<std::string>, std::string> announced_globals(std::string_view socket_name,
                                                                       std::string_view runtime_dir,
                                                                       const CompositorPeer& peer);

// The optional capabilities the globals do not provide, each as "name (what is missing)",
// in the order input, resize, clipboard, cursor.
std::vector<std::string> missing_capabilities(const std::vector<std::string>& globals);

}  // namespace zephrane::compositor
