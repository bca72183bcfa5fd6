/*
 * Turns argv into Args by registering each option_table() entry with a CLI11 app and parsing once.
 * add_option picks the registration from the type of the entry's target: built-ins become CLI11's
 * help and version flags, bools become flags, the shell and the id list get callbacks that convert
 * or split the text, and other members are bound directly, with port numbers first passing
 * decimal_number. Help, version and parse errors arrive as CLI11 exceptions, which parse_args
 * turns into a ParseExit status after printing.
 */
#include "server/cli/parse_args.h"

#include "server/cli/option_table.h"

#include <CLI/CLI.hpp>

#include <ostream>

namespace zephrane::server::cli {
namespace {

// Splits at every comma and keeps empty pieces: "a,,b" gives "a", "", "b", "a," gives "a" and "",
// and an empty string gives one empty piece, so the caller still sees and can reject empty
// identifiers.
std::vector<std::string> split_at_commas(const std::string& value) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t comma = value.find(',', start);
        pieces.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            return pieces;
        }
        start = comma + 1;
    }
}

// Port numbers are decimal. CLI11 converts with base auto-detection ("010" would be 8 and
// "0x10" 16), so the text is checked and reduced to plain digits before conversion.
CLI::Validator decimal_number() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // One leading '+' is allowed and dropped; "+" alone leaves nothing and is refused, as
            // are a second sign, spaces and hex letters.
            std::string digits = value.starts_with('+') ? value.substr(1) : value;
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
                return "'" + value + "' is not a decimal number";
            }
            // Strips leading zeros but keeps the last character: "+007" becomes "7", and "000"
            // becomes "0" because find_first_not_of gives npos and the minimum picks size - 1 = 2.
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            // Writing back through the reference makes CLI11 convert the reduced text instead of
            // the original.
            value = digits;
            return {};
        },
        "", "DECIMAL");
}

// Adds one table entry to the app, storing into `args`.
void add_option(CLI::App& app, const OptionSpec& spec, Args& args) {
    const std::string names = spec.cli11_names();
    const std::string help(spec.help);
    CLI::Option* option = nullptr;
    std::visit(
        [&](auto target) {
            using T = decltype(target);
            // Built-ins leave option null, so the type-name, choice and default steps after the
            // visit are skipped for help and version.
            if constexpr (std::is_same_v<T, BuiltIn>) {
                if (target == BuiltIn::Help) {
                    app.set_help_flag(names, help);
                } else {
                    // This "name version" text is what CallForVersion::what() returns when
                    // parse_args catches it.
                    app.set_version_flag(names, std::string(PROGRAM_NAME) + " " + std::string(PROGRAM_VERSION), help);
                }
            } else if constexpr (std::is_same_v<T, bool Args::*>) {
                option = app.add_flag(names, args.*target, help);
            } else if constexpr (std::is_same_v<T, std::optional<Shell> Args::*>) {
                // CLI11 runs the choice check before the callback, which then stores
                // shell_from_name of the value; the general choice check after the visit skips
                // this target so the check is not added twice.
                option = app.add_option_function<std::string>(
                                names, [&args, target](const std::string& name) { args.*target = shell_from_name(name); },
                                help)
                             ->check(CLI::IsMember(spec.choice_strings()));
            } else if constexpr (std::is_same_v<T, std::vector<std::string> Args::*>) {
                // One value per occurrence, split here rather than by CLI11, which would drop
                // empty pieces: an empty identifier must be reported, not ignored.
                option = app.add_option(names, help)
                             ->expected(1)
                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                             ->each([&args, target](const std::string& value) {
                                 auto pieces = split_at_commas(value);
                                 (args.*target).insert((args.*target).end(), pieces.begin(), pieces.end());
                             });
            } else {
                // Binds straight to the member, so CLI11 converts the text to the member's own
                // type, such as a string, a path or a port number.
                option = app.add_option(names, args.*target, help);
                if constexpr (std::is_same_v<T, uint16_t Args::*> || std::is_same_v<T, std::optional<uint16_t> Args::*>) {
                    option->transform(decimal_number());
                }
            }
        },
        spec.target);
    if (option != nullptr) {
        if (spec.takes_value()) {
            option->type_name(std::string(spec.value_name));
            // Each occurrence takes exactly one argument, so a following word is not consumed as a
            // further value of the option.
            option->allow_extra_args(false);
        }
        if (!spec.choices.empty() && !std::holds_alternative<std::optional<Shell> Args::*>(spec.target)) {
            option->check(CLI::IsMember(spec.choice_strings()));
        }
        if (!spec.default_value.empty()) {
            // Defaults are text, e.g. "7867" for --port or "auto" for the compositors, and CLI11
            // converts them to the member's type.
            option->default_val(std::string(spec.default_value));
        }
    }
}

}  // namespace

std::expected<Args, ParseExit> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Args args;
    CLI::App app{std::string(PROGRAM_DESCRIPTION), std::string(PROGRAM_NAME)};
    // Help and version come from the table, in its order.
    app.set_help_flag();
    // Entries are added in table order, which sets the order of --help; the callbacks keep a
    // reference to the local args and are only run by app.parse below.
    for (const OptionSpec& spec : option_table()) {
        add_option(app, spec, args);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return std::unexpected(ParseExit{0});
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << '\n';
        return std::unexpected(ParseExit{0});
    } catch (const CLI::ParseError& e) {
        // Any parse error, such as an unknown option or a failed choice or decimal check, prints
        // the message with a usage hint and exits with status 2.
        err << "error: " << e.what() << "\n\nUsage: " << PROGRAM_NAME << " [OPTIONS]\n\nFor more information, try '--help'.\n";
        return std::unexpected(ParseExit{2});
    }
    return args;
}

}  // namespace zephrane::server::cli
