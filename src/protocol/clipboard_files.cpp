#include "protocol/clipboard_files.h"

#include "common/utf8.h"

namespace zephrane::protocol {

namespace {

constexpr std::string_view FILE_SCHEME = "file://";

// Bytes outside this set, including every non-ASCII byte, are escaped; '/' is kept so path
// separators stay readable.
bool is_unreserved_path_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Each escaped byte becomes %XX in upper-case hex, e.g. a space gives %20 and the UTF-8 bytes C3
// A9 give %C3%A9.
std::string percent_encode_path(std::string_view path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved_path_byte(c)) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' not followed by two hex digits, such as "%zz", is kept as a literal character.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(static_cast<unsigned char>(text[i + 1]));
            const int low = hex_value(static_cast<unsigned char>(text[i + 2]));
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    // Decoded bytes can form any byte sequence, so they go through utf8::to_lossy before being
    // returned.
    return utf8::to_lossy(bytes);
}

std::string build_uri_list(const std::vector<std::filesystem::path>& paths) {
    std::string out;
    for (const auto& path : paths) {
        out += FILE_SCHEME;
        // Native paths go through utf8::to_lossy before encoding.
        out += percent_encode_path(utf8::to_lossy(path.native()));
        out += "\r\n";
    }
    return out;
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // start may equal size, so text ending in a newline yields a final empty line: "a\n" gives
    // ["a", ""].
    while (start <= text.size()) {
        const std::size_t newline = text.find('\n', start);
        std::string_view line = text.substr(start, newline == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : newline - start);
        // Only a CR right before an LF is stripped here; whitespace trimming follows anyway.
        if (newline != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(utf8::trim_white_space(line));
        if (newline == std::string_view::npos) {
            break;
        }
        start = newline + 1;
    }
    return lines;
}

std::vector<std::filesystem::path> parse_uri_list(std::string_view text) {
    std::vector<std::filesystem::path> paths;
    for (const auto line : trimmed_lines(text)) {
        if (!line.empty() && !line.starts_with('#') && line.starts_with(FILE_SCHEME)) {
            paths.emplace_back(percent_decode(line.substr(FILE_SCHEME.size())));
        }
    }
    return paths;
}

// Surrounding whitespace is trimmed and the trimmed name returned; empty names, "." and ".." and
// names holding a separator or NUL yield nullopt.
std::optional<std::string> sanitize_filename(std::string_view name) {
    const std::string_view trimmed = utf8::trim_white_space(name);
    if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
        trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

}  // namespace zephrane::protocol
