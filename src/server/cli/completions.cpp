/*
 * Generates a tab-completion script for bash, elvish, fish, PowerShell or zsh from option_table(),
 * so the scripts follow the option list without separate editing. spellings, spellings_with_hint
 * and choice_options read the table into the groups every generator needs: all spellings, the
 * value-taking options by hint, and the options with fixed values. Each generator quotes text for
 * its own shell and fills a raw-string template through fmt, where doubled braces stand for
 * literal shell braces. completion_script picks the generator.
 */
#include "server/cli/completions.h"

#include "server/cli/option_table.h"

#include <fmt/format.h>

#include <vector>

namespace zephrane::server::cli {
namespace {

// "-p", "--port" for one option.
std::vector<std::string> spellings(const OptionSpec& spec) {
    std::vector<std::string> out;
    // An option with no short name yields only its long spelling.
    if (spec.short_name != '\0') {
        out.push_back(std::string("-") + spec.short_name);
    }
    out.push_back("--" + std::string(spec.long_name));
    return out;
}

// Options taking no value are skipped whatever their hint, so only spellings that a value follows
// are returned.
std::vector<std::string> spellings_with_hint(ValueHint hint) {
    std::vector<std::string> out;
    for (const OptionSpec& spec : option_table()) {
        if (spec.takes_value() && spec.value_hint() == hint) {
            auto names = spellings(spec);
            out.insert(out.end(), names.begin(), names.end());
        }
    }
    return out;
}

std::vector<std::string> every_spelling() {
    std::vector<std::string> out;
    for (const OptionSpec& spec : option_table()) {
        auto names = spellings(spec);
        out.insert(out.end(), names.begin(), names.end());
    }
    return out;
}

// Options whose values are a fixed set, each with its values.
std::vector<const OptionSpec*> choice_options() {
    std::vector<const OptionSpec*> out;
    for (const OptionSpec& spec : option_table()) {
        if (spec.takes_value() && spec.value_hint() == ValueHint::Choice) {
            out.push_back(&spec);
        }
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement containing from is not replaced
    // again: replacing ' with '\'' turns a'b into a'\''b and stops.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

std::string bash_choice_cases() {
    std::string out;
    for (const OptionSpec* spec : choice_options()) {
        // One case arm per fixed-value option, matching any of its spellings through "|" and
        // offering its values as words.
        out += fmt::format(R"(        {})
            COMPREPLY=($(compgen -W "{}" -- "${{cur}}"))
            return 0
            ;;
)",
                           fmt::join(spellings(*spec), "|"), fmt::join(spec->choices, " "));
    }
    return out;
}

std::string bash_script() {
    const std::string program(PROGRAM_NAME);
    // The case tests the word before the cursor: fixed-value options offer their values, path
    // options complete files, free-text options offer nothing, and any other word falls through to
    // every option spelling.
    std::string out = fmt::format(R"(_zephrane_server() {{
    local cur prev
    COMPREPLY=()
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    prev=""
    if (( COMP_CWORD > 0 )); then
        prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    fi
    # bash splits "--option=value" at "=": look past it for the option.
    if [[ "${{cur}}" == "=" ]]; then
        cur=""
    elif [[ "${{prev}}" == "=" ]] && (( COMP_CWORD > 1 )); then
        prev="${{COMP_WORDS[COMP_CWORD-2]}}"
    fi
    case "${{prev}}" in
{choice_cases}        {file_options})
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "${{cur}}"))
            return 0
            ;;
        {text_options})
            return 0
            ;;
    esac
    COMPREPLY=($(compgen -W "{all}" -- "${{cur}}"))
    return 0
}}

complete -F _zephrane_server {program}
)",
                                  fmt::arg("choice_cases", bash_choice_cases()),
                                  fmt::arg("file_options", fmt::join(spellings_with_hint(ValueHint::FilePath), "|")),
                                  fmt::arg("text_options", fmt::join(spellings_with_hint(ValueHint::AnyText), "|")),
                                  fmt::arg("all", fmt::join(every_spelling(), " ")), fmt::arg("program", program));
    return out;
}

// An _arguments explanation: brackets, colons and backslashes are special there.
std::string zsh_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Backslash-escapes what _arguments treats as special, then closes and reopens the quoting
        // around each apostrophe, since the result sits inside a single-quoted spec: it's [x]
        // becomes it'\''s \[x\].
        if (c == '\\' || c == '[' || c == ']' || c == ':' || c == '$' || c == '`') {
            out += '\\';
        }
        out += c;
    }
    return replace_all(out, "'", "'\\''");
}

std::string zsh_spec(const OptionSpec& spec) {
    std::string exclusion;
    std::string names;
    const bool builtin = std::holds_alternative<BuiltIn>(spec.target);
    const std::string long_name = "--" + std::string(spec.long_name);
    const std::string long_form = long_name + (spec.takes_value() ? "=" : "");
    // --help and --version exclude all other options and arguments. Options with a short name
    // exclude both spellings after one use, and only repeatable options without a short name get
    // '*' to allow repeats.
    if (builtin) {
        exclusion = "'(- *)'";  // --help and --version stand alone
    } else if (spec.short_name != '\0') {
        exclusion = fmt::format("'(-{} {})'", spec.short_name, long_name);
    } else if (spec.repeatable()) {
        exclusion = "'*'";
    }
    if (spec.short_name != '\0') {
        // For short name p, long name port and a value this gives {-p+,--port=}: + lets the value
        // follow -p directly or as the next word, and = allows --port=value.
        names = fmt::format("{{-{}{},{}}}", spec.short_name, spec.takes_value() ? "+" : "", long_form);
    } else {
        names = "'" + long_form + "'";
    }
    std::string value;
    if (spec.takes_value()) {
        // A lone space as the action describes the value but offers no candidates.
        std::string action = " ";
        if (spec.value_hint() == ValueHint::FilePath) {
            action = "_files";
        } else if (spec.value_hint() == ValueHint::Choice) {
            action = fmt::format("({})", fmt::join(spec.choices, " "));
        }
        value = fmt::format(":{}:{}", zsh_escape(spec.value_name), action);
    }
    return fmt::format("{}{}'[{}]{}'", exclusion, names, zsh_escape(spec.help), value);
}

std::string zsh_script() {
    std::string specs;
    for (const OptionSpec& spec : option_table()) {
        specs += " \\\n        " + zsh_spec(spec);
    }
    // -s lets single-letter options share one word, and -S ends option completion after "--". The
    // funcstack test runs the function when zsh loads the file as a completion function, and
    // otherwise registers it with compdef.
    return fmt::format(R"(#compdef {program}

_zephrane-server() {{
    _arguments -s -S{specs}
}}

if [ "$funcstack[1]" = "_zephrane-server" ]; then
    _zephrane-server "$@"
else
    compdef _zephrane-server {program}
fi
)",
                       fmt::arg("program", PROGRAM_NAME), fmt::arg("specs", specs));
}

// fish single-quoted strings know two escapes: \\ and \'.
std::string fish_quoted(std::string_view text) {
    // Backslashes are doubled before quotes are escaped; the other order would double the
    // backslash just added before each quote. For example, a'b\c becomes 'a\'b\\c'.
    return "'" + replace_all(replace_all(std::string(text), "\\", "\\\\"), "'", "\\'") + "'";
}

std::string fish_script() {
    std::string out;
    for (const OptionSpec& spec : option_table()) {
        out += fmt::format("complete -c {}", PROGRAM_NAME);
        if (spec.short_name != '\0') {
            out += fmt::format(" -s {}", spec.short_name);
        }
        out += fmt::format(" -l {} -d {}", spec.long_name, fish_quoted(spec.help));
        // Options without a value map to None whatever their hint. -x requires a value and
        // suppresses files, -r -F requires one and offers files, and -a lists the fixed values.
        switch (spec.takes_value() ? spec.value_hint() : ValueHint::None) {
            case ValueHint::None: break;
            case ValueHint::AnyText: out += " -x"; break;
            case ValueHint::FilePath: out += " -r -F"; break;
            case ValueHint::Choice: out += fmt::format(" -x -a {}", fish_quoted(fmt::format("{}", fmt::join(spec.choices, " ")))); break;
        }
        out += '\n';
    }
    return out;
}

// Elvish single-quoted strings double the quote.
std::string elvish_quoted(std::string_view text) { return "'" + replace_all(std::string(text), "'", "''") + "'"; }

std::string elvish_list(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    for (const auto& item : items) {
        quoted.push_back(elvish_quoted(item));
    }
    return fmt::format("[{}]", fmt::join(quoted, " "));
}

// "if" for the first option with a fixed set of values, "} elif" for the others.
std::string elvish_choice_branches() {
    std::string out;
    for (const OptionSpec* spec : choice_options()) {
        // Each branch is left open; the next branch's "} elif", or the "} elif" after
        // choice_branches in elvish_script, closes it.
        out += fmt::format(R"(    {} (has-value {} $previous) {{
        for value {} {{
            edit:complex-candidate $value
        }}
)",
                           out.empty() ? "if" : "} elif", elvish_list(spellings(*spec)),
                           elvish_list(spec->choice_strings()));
    }
    return out;
}

std::string elvish_script() {
    std::string candidates;
    for (const OptionSpec& spec : option_table()) {
        for (const std::string& name : spellings(spec)) {
            candidates += fmt::format("        edit:complex-candidate {} &display={}\n", elvish_quoted(name),
                                      elvish_quoted(name + " (" + std::string(spec.help) + ")"));
        }
    }
    // words holds the command name and the word being typed, so a previous word exists only past
    // two words: "zephrane-server --port" plus an empty current word makes three, and previous is
    // --port.
    return fmt::format(R"(set edit:completion:arg-completer[{program}] = {{|@words|
    var current = $words[-1]
    var previous = ''
    if (> (count $words) 2) {{
        set previous = $words[-2]
    }}
{choice_branches}    }} elif (has-value {file_options} $previous) {{
        edit:complete-filename $current
    }} elif (has-value {text_options} $previous) {{
        # a value of the user's own: nothing to offer
    }} else {{
{candidates}    }}
}}
)",
                       fmt::arg("program", PROGRAM_NAME),
                       fmt::arg("choice_branches", elvish_choice_branches()),
                       fmt::arg("file_options", elvish_list(spellings_with_hint(ValueHint::FilePath))),
                       fmt::arg("text_options", elvish_list(spellings_with_hint(ValueHint::AnyText))),
                       fmt::arg("candidates", candidates));
}

// PowerShell single-quoted strings double the quote.
std::string powershell_quoted(std::string_view text) { return "'" + replace_all(std::string(text), "'", "''") + "'"; }

std::string powershell_script() {
    std::string value_cases;
    // Each fixed-value option gets one switch arm per spelling, all listing the same value results
    // and ending with break.
    for (const OptionSpec* spec : choice_options()) {
        std::string results;
        for (const std::string_view value : spec->choices) {
            results += fmt::format(
                "            [CompletionResult]::new({0}, {0}, [CompletionResultType]::ParameterValue, {0})\n",
                powershell_quoted(value));
        }
        for (const std::string& name : spellings(*spec)) {
            value_cases +=
                fmt::format("        {} {{\n{}            break\n        }}\n", powershell_quoted(name), results);
        }
    }
    // Paths and values of the user's own: no candidates, so PowerShell offers paths itself.
    for (ValueHint hint : {ValueHint::FilePath, ValueHint::AnyText}) {
        for (const std::string& name : spellings_with_hint(hint)) {
            value_cases += fmt::format("        {} {{\n            return\n        }}\n", powershell_quoted(name));
        }
    }
    std::string option_results;
    // Every spelling with its help as the tooltip, offered from the default arm when the previous
    // word takes no value.
    for (const OptionSpec& spec : option_table()) {
        for (const std::string& name : spellings(spec)) {
            option_results += fmt::format(
                "            [CompletionResult]::new({}, {}, [CompletionResultType]::ParameterName, {})\n",
                powershell_quoted(name), powershell_quoted(name), powershell_quoted(spec.help));
        }
    }
    // $before keeps the elements ending before the cursor, with the command name at index 0, so
    // previous stays empty until an argument has been typed. The candidates are then filtered by
    // prefix and sorted by their list text.
    return fmt::format(R"(using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName {program} -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)

    # The word before the one being completed decides what may follow.
    $before = @($commandAst.CommandElements |
        Where-Object {{ $_.Extent.EndOffset -lt $cursorPosition }} |
        ForEach-Object {{ $_.ToString() }})
    $previous = ''
    if ($before.Count -gt 1) {{
        $previous = $before[-1]
    }}

    $candidates = @(switch ($previous) {{
{value_cases}        default {{
{option_results}        }}
    }})

    $candidates |
        Where-Object {{ $_.CompletionText -like "$wordToComplete*" }} |
        Sort-Object -Property ListItemText
}}
)",
                       fmt::arg("program", powershell_quoted(PROGRAM_NAME)), fmt::arg("value_cases", value_cases),
                       fmt::arg("option_results", option_results));
}

}  // namespace

std::string completion_script(Shell shell) {
    switch (shell) {
        case Shell::Bash: return bash_script();
        case Shell::Elvish: return elvish_script();
        case Shell::Fish: return fish_script();
        case Shell::Powershell: return powershell_script();
        case Shell::Zsh: return zsh_script();
    }
    // Reached only for a value outside the enumerators, giving an empty script.
    return {};
}

}  // namespace zephrane::server::cli
