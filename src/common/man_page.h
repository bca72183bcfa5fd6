#pragma once
// Manual pages in roff (man(7) macros), written from the same option descriptions that give
// a program's --help, so that the two never disagree.
#include <string>
#include <vector>

namespace zephrane {

struct ManOption {
    std::vector<std::string> names;  // "-p", "--port"
    std::string value_name;          // empty for a flag
    std::string help;
    std::string default_value;       // empty when there is none
};

// A group of options under a heading of its own (a subcommand, for example).
struct ManSection {
    std::string heading;  // shown as a subsection title; empty for the page's main options
    std::string text;     // a paragraph before the options; may be empty
    std::vector<ManOption> options;
};

struct ManPage {
    std::string name;      // "zephrane-server"
    std::string summary;   // the NAME line's description
    std::string version;   // "0.6.1"
    std::string synopsis;  // "[OPTIONS]"
    std::vector<std::string> description;  // paragraphs
    std::vector<ManSection> options;       // the OPTIONS section, then one subsection each
    // Further sections in order, each a heading and its paragraphs ("EXIT STATUS", ...).
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
};

// The page in roff, section 1.
std::string render_man_page(const ManPage& page);

// Text made safe for roff: backslashes and dashes escaped, a leading dot or quote defused.
std::string roff_escape(const std::string& text);

}  // namespace zephrane
