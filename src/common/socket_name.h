#pragma once
// Wayland socket names as recorded and handed around: only names that stay inside their
// runtime directory are ever joined to it.
#include <string_view>

namespace zephrane {

// Not empty, no '/', no "..".
inline bool is_valid_socket_name(std::string_view socket_name) {
    return !socket_name.empty() && socket_name.find('/') == std::string_view::npos &&
           socket_name.find("..") == std::string_view::npos;
}

}  // namespace zephrane
