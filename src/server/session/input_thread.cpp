/*
 * Plays input commands into the compositor on a thread of their own: input_thread pauses, connects
 * an InputInjector, then pops commands in queue order and dispatches each one through an execute
 * overload chosen by std::visit. Every overload returns true except the one for Stop, so the loop
 * ends on Stop or when a pop comes back empty.
 */
#include "server/session/input_thread.h"

#include "common/log.h"
#include "common/utf8.h"
#include "compositor/wayland/input_injector.h"

#include <chrono>
#include <thread>
#include <variant>

namespace zephrane::server {
namespace {

using namespace std::chrono_literals;
using compositor::InputInjector;

// The pause before connecting; commands queued meanwhile wait at least this long.
constexpr auto CONNECT_DELAY = 300ms;

auto transport_log() { return logger("zephrane_server::transport"); }

// Executes one command; false for Stop.
bool execute(InputInjector& injector, InputCommand::Key key) {
    transport_log()->debug("Input thread: injecting key scancode={} pressed={}", key.scancode, key.pressed);
    injector.key(key.scancode, key.pressed ? 1 : 0);
    return true;
}

bool execute(InputInjector& injector, const InputCommand::Text& text) {
    if (text.text.size() > MAX_TEXT_INPUT_BYTES) {
        transport_log()->warn("Text input refused: {} bytes exceed the limit of {} bytes", text.text.size(),
                              MAX_TEXT_INPUT_BYTES);
        // A refused text is dropped, but the thread goes on: true keeps the loop running.
        return true;
    }
    transport_log()->debug("Input thread: injecting text ({} chars)", utf8::count_chars(text.text));
    // A failed injection is only logged; later commands still run.
    if (auto typed = injector.text(text.text); !typed) {
        transport_log()->error("Text injection failed: {}", typed.error().to_string());
    }
    return true;
}

bool execute(InputInjector& injector, InputCommand::MouseMove move) {
    injector.pointer_motion_absolute(move.x, move.y, move.width, move.height);
    return true;
}

bool execute(InputInjector& injector, InputCommand::MouseButton button) {
    injector.pointer_button(button.button, button.pressed ? 1 : 0);
    return true;
}

bool execute(InputInjector& injector, InputCommand::MouseScroll scroll) {
    injector.pointer_scroll(scroll.dx, scroll.dy);
    return true;
}

bool execute(InputInjector&, InputCommand::Stop) { return false; }

}  // namespace

void input_thread(std::string socket_name, std::string runtime_dir, compositor::CompositorPeer peer,
                  WorkReceiver<InputCommand> commands) {
    std::this_thread::sleep_for(CONNECT_DELAY);
    auto injector = InputInjector::connect(socket_name, runtime_dir, peer);
    if (!injector) {
        transport_log()->error("Failed to create input injector: {}", injector.error().to_string());
        // Returning here leaves every queued command unexecuted.
        return;
    }
    transport_log()->info("Input injector ready");
    while (auto command = commands.pop()) {
        // The item is moved into its overload; false (Stop only) leaves the loop before any later
        // command.
        if (!std::visit([&](auto& item) { return execute(*injector, std::move(item)); }, command->value)) {
            break;
        }
    }
    transport_log()->info("Input thread exiting");
}

}  // namespace zephrane::server
