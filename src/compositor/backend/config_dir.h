#pragma once
// Private configuration directories for compositors that read their settings from files
// (labwc's rc.xml, sway's config): a fresh directory under TMPDIR (else /tmp) with an
// unguessable name, readable by an isolation user, never reused.
#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace zephrane::compositor {

// "zephrane-<program>-<pid>-<16 hex digits of the bytes>".
std::string config_dir_name(const std::string& program, uint32_t pid, const std::array<uint8_t, 8>& random);

// 8 bytes from the random source; bytes that cannot be read stay zero.
std::array<uint8_t, 8> random_id_bytes(const char* source = "/dev/urandom");

// Creates the directory (mode 0755; not its parents). The errors name the program
// ("mkdir sway config: ..."). The directory's path on success; it is left in place for the
// compositor's lifetime.
std::expected<std::string, std::string> create_config_dir(const std::string& program);

// Writes one file (mode 0644) into a directory made by create_config_dir; the error names
// the file ("write rc.xml: ...").
std::expected<void, std::string> write_config_file(const std::string& dir, const std::string& name,
                                                   const std::string& content);

}  // namespace zephrane::compositor
