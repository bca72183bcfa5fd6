#pragma once
// zephrane-client's input actions: the messages that type, press keys, move, click and
// scroll in a running session.
#include "client/client.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zephrane::client {

std::expected<void, Error> type_text(Client& client, const std::string& text);
// Each combination's keys are pressed in order, then released in reverse order.
std::expected<void, Error> press_keys(Client& client, const std::vector<std::vector<uint32_t>>& combinations);
std::expected<void, Error> move_pointer(Client& client, double x, double y);
// Moves to (x, y), then presses and releases the button there.
std::expected<void, Error> click(Client& client, double x, double y, uint32_t button);
std::expected<void, Error> scroll(Client& client, double dx, double dy);

}  // namespace zephrane::client
