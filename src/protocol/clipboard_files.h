#pragma once
// Clipboard file lists: the text/uri-list form (file:// URIs, one per CRLF-terminated line)
// in which Wayland clipboards offer copied files, and the check of file names received from
// a client before they are stored.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrane::protocol {

// "file://" + percent-encoded path + CRLF for each path, in order. Path bytes that are not
// valid UTF-8 are replaced by U+FFFD first. An empty list gives the empty text.
std::string build_uri_list(const std::vector<std::filesystem::path>& paths);

// The paths of the file:// lines of a text/uri-list, in order. Comment lines ("#"), blank
// lines and other schemes are skipped; no host part is recognised (file://host/a gives
// "host/a").
std::vector<std::filesystem::path> parse_uri_list(std::string_view text);

// The lines of a text (text/uri-list, a type list): split at line feeds, a carriage return
// before a line feed dropped, white space trimmed from both ends of each line.
std::vector<std::string_view> trimmed_lines(std::string_view text);

// Keeps A-Z a-z 0-9 - . / _ ~ and writes every other byte as %XX (uppercase hex).
std::string percent_encode_path(std::string_view path);

// Replaces each %XX (two hex digits) by its byte; anything else is kept. The result is read
// as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The name to store a received file under, or nullopt when it is refused: trimmed of white
// space, and refused when empty, "." or "..", or containing "/", "\" or NUL.
std::optional<std::string> sanitize_filename(std::string_view name);

}  // namespace zephrane::protocol
