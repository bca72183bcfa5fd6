// InputInjector::text: typing through throw-away keymaps.
#include <thread>

#include "common/log.h"
#include "compositor/wayland/input_injector.h"
#include "compositor/wayland/input_injector_impl.h"
#include "compositor/wayland/keymap_upload.h"
#include "compositor/wayland/text_keymap.h"
#include "protocols/virtual-keyboard-unstable-v1-client-protocol.h"

namespace zephrane::compositor {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t PRESSED = 1;
constexpr uint32_t RELEASED = 0;
// Pause after each character, so that clients reading keys one at a time keep up.
constexpr auto CHARACTER_PAUSE = 2ms;

auto log() {
    static const auto logger = zephrane::logger("zephrane_compositor::input");
    return logger;
}

std::expected<void, InputError> type_chunk(InputInjector::Impl& impl, const TextChunk& chunk) {
    if (auto uploaded = upload_keymap(impl.keyboard.get(), chunk_keymap(chunk)); !uploaded) {
        return uploaded;
    }
    if (auto flushed = impl.flush(); !flushed) {
        return flushed;
    }
    for (uint32_t code : chunk.keys) {
        const uint32_t time = event_time_ms();
        zwp_virtual_keyboard_v1_key(impl.keyboard.get(), time, code, PRESSED);
        zwp_virtual_keyboard_v1_key(impl.keyboard.get(), time + 1, code, RELEASED);
        if (auto flushed = impl.flush(); !flushed) {
            return flushed;
        }
        std::this_thread::sleep_for(CHARACTER_PAUSE);
    }
    return {};
}

}  // namespace

std::expected<void, InputError> InputInjector::text(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const TextPlan plan = plan_text(text);
    for (char32_t dropped : plan.untypable) {
        log()->debug("Text inject: dropping untypable U+{:04X}", static_cast<uint32_t>(dropped));
    }
    if (plan.chunks.empty()) {
        return {};
    }
    log()->debug("Text inject: {} chars in {} keymap chunk(s)", plan.characters, plan.chunks.size());

    Impl& impl = *impl_;
    // Held modifiers would change what the keys produce (Shift would upper-case the text).
    const uint32_t held_modifiers = impl.modifiers;
    if (held_modifiers != 0) {
        impl.send_modifiers(0);
    }
    std::expected<void, InputError> typed;
    for (const TextChunk& chunk : plan.chunks) {
        typed = type_chunk(impl, chunk);
        if (!typed) {
            break;
        }
    }
    auto restored = upload_keymap(impl.keyboard.get(), BASE_KEYMAP);
    if (restored) {
        restored = impl.flush();
    }
    if (held_modifiers != 0) {
        // The compositor takes the held keys over into the new keymap's state without telling
        // the client, which starts the new keymap with no modifiers; a real change of the mask
        // reaches it.
        impl.send_modifiers(0);
        impl.send_modifiers(held_modifiers);
        if (restored) {
            restored = impl.flush();
        }
    }
    return typed ? restored : typed;
}

}  // namespace zephrane::compositor
