/*
 * Renders a ManPage into man(7) roff: a .TH header, NAME, SYNOPSIS and DESCRIPTION, and one
 * OPTIONS section with an .SS subsection per headed group and a .TP entry per option. The extra
 * sections follow in order. Names, help texts, headings and paragraphs go through roff_escape
 * before they are placed next to the macros.
 */
#include "common/man_page.h"

#include <fmt/format.h>

#include <cstdint>

namespace zephrane {
namespace {

// "\fB\-p\fR, \fB\-\-port\fR \fIPORT\fR".
std::string option_tag(const ManOption& option) {
    std::string tag;
    for (const std::string& name : option.names) {
        if (!tag.empty()) {
            tag += ", ";
        }
        tag += "\\fB" + roff_escape(name) + "\\fR";
    }
    if (!option.value_name.empty()) {
        tag += " \\fI" + roff_escape(option.value_name) + "\\fR";
    }
    return tag;
}

void append_options(std::string& out, const std::vector<ManOption>& options) {
    for (const ManOption& option : options) {
        out += ".TP\n" + option_tag(option) + "\n" + roff_escape(option.help);
        if (!option.default_value.empty()) {
            out += " (default: " + roff_escape(option.default_value) + ")";
        }
        out += "\n";
    }
}

void append_paragraphs(std::string& out, const std::vector<std::string>& paragraphs) {
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        // .PP separates paragraphs; none is written before the first, which follows its heading
        // directly.
        if (i > 0) {
            out += ".PP\n";
        }
        out += roff_escape(paragraphs[i]) + "\n";
    }
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace

std::string roff_escape(const std::string& text) {
    std::string out;
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A dot or apostrophe at the start of a line would be read as a request; the zero-width \&
        // in front keeps it literal.
        if (line_start && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c >= 0x80) {
            // troff reads bytes: a UTF-8 character becomes its named glyph, \[uXXXX].
            const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            uint32_t code = c & (0x7F >> length);
            // The loop stops at the end of the text, so a truncated sequence keeps the bits
            // collected so far.
            for (int k = 1; k < length && i + 1 < text.size(); ++k) {
                code = (code << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
            }
            out += fmt::format("\\[u{:04X}]", code);
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += static_cast<char>(c);
        }
        // Only a line feed makes the next byte a line start, so a dot inside a line stays
        // unescaped.
        line_start = c == '\n';
    }
    return out;
}

std::string render_man_page(const ManPage& page) {
    std::string out = ".TH " + upper(page.name) + " 1 \"\" \"" + page.name + " " + page.version + "\" \"User Commands\"\n";
    out += ".SH NAME\n" + roff_escape(page.name) + " \\- " + roff_escape(page.summary) + "\n";
    out += ".SH SYNOPSIS\n\\fB" + roff_escape(page.name) + "\\fR " + roff_escape(page.synopsis) + "\n";
    out += ".SH DESCRIPTION\n";
    append_paragraphs(out, page.description);
    out += ".SH OPTIONS\n";
    for (const ManSection& section : page.options) {
        if (!section.heading.empty()) {
            out += ".SS " + roff_escape(section.heading) + "\n";
        }
        if (!section.text.empty()) {
            out += roff_escape(section.text) + "\n";
        }
        append_options(out, section.options);
    }
    for (const auto& [heading, paragraphs] : page.sections) {
        out += ".SH " + roff_escape(heading) + "\n";
        append_paragraphs(out, paragraphs);
    }
    return out;
}

}  // namespace zephrane
