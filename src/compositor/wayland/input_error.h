#pragma once
// Errors of the input injector.
#include <string>
#include <utility>

namespace zephrane::compositor {

class InputError {
public:
    enum class Kind { Connect, MissingGlobal, Inject };

    static InputError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
    static InputError missing_global(std::string interface) { return {Kind::MissingGlobal, std::move(interface)}; }
    static InputError inject(std::string text) { return {Kind::Inject, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The embedded text: the reason, or the missing interface's name.
    const std::string& text() const { return text_; }
    // "wayland connect: ...", "missing global: <interface>" or "failed to inject: ...".
    std::string to_string() const;

    bool operator==(const InputError&) const = default;

private:
    InputError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace zephrane::compositor
