#pragma once
// The one description of the command line. The parser and every shell's completion script
// are built from this table, so an option added here is parsed, documented in --help and
// completed everywhere.
#include "server/cli/args.h"

#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace zephrane::server::cli {

// Options the parser provides itself rather than storing into Args.
enum class BuiltIn { Help, Version };

// Where a parsed value goes; the member's type decides how the value is read.
using OptionTarget =
    std::variant<bool Args::*, uint16_t Args::*, std::string Args::*, std::optional<std::filesystem::path> Args::*,
                 std::optional<uint16_t> Args::*, std::optional<Shell> Args::*, std::vector<std::string> Args::*,
                 BuiltIn>;

// What a shell may offer for an option's value.
enum class ValueHint { None, AnyText, FilePath, Choice };

struct OptionSpec {
    char short_name;             // '\0' when the option has no short form
    std::string_view long_name;  // without the leading dashes
    std::string_view value_name; // empty for flags
    std::string_view help;
    std::string_view default_value;  // empty when there is none
    OptionTarget target;
    std::span<const std::string_view> choices = {};  // the values allowed, when they are a fixed set

    bool takes_value() const { return !value_name.empty(); }
    // --close-session may be given any number of times.
    bool repeatable() const { return std::holds_alternative<std::vector<std::string> Args::*>(target); }
    ValueHint value_hint() const;
    // The values of a choice-valued option as strings.
    std::vector<std::string> choice_strings() const { return {choices.begin(), choices.end()}; }
    // "-p,--port" or "--subsystem".
    std::string cli11_names() const;
};

// In declaration order, which is also the order of --help.
std::span<const OptionSpec> option_table();

}  // namespace zephrane::server::cli
