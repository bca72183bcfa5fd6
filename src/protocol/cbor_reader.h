#pragma once
// CBOR reader (RFC 8949) for message bodies from untrusted peers.
//
// Lenient where the protocol allows it (tags skipped anywhere, indefinite lengths, any integer
// width, byte fields as arrays of integers) and strict everywhere else. It never reads past
// its input, never allocates more than the input could hold, and refuses nesting deeper than
// MAX_DEPTH. Errors are sticky: the first failure is kept, every later read fails at once,
// so loops over hostile counts end as soon as anything goes wrong.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/cbor_writer.h"

namespace zephrane::protocol::cbor {

inline constexpr int MAX_DEPTH = 256;

// One item head: major type, additional information and its argument.
struct Head {
    Major major = Major::Unsigned;
    std::uint8_t info = 0;       // the low five bits of the initial byte
    std::uint64_t argument = 0;  // value, length or count (meaningless when indefinite)
    bool indefinite() const { return info == 31; }
};

// A container's entry count; nullopt while an indefinite container runs to its break.
using Count = std::optional<std::uint64_t>;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

    bool ok() const { return !failed_; }
    const std::string& error() const { return error_; }
    // Records a failure (the first one wins) and stops all further reading.
    void fail(std::string message);

    // Reads the next item's head, skipping any tags in front of it.
    bool next(Head& head);
    // The next item's head (after tags) without consuming anything.
    bool peek(Head& head);
    // Consumes a null (after any tags) and returns true; otherwise leaves the input alone.
    bool take_null();
    // Skips one whole item, nested content included.
    void skip();

    // Steps into / out of a container; entering fails beyond MAX_DEPTH levels.
    bool enter();
    void leave() { --depth_; }
    // Advances an entry loop: true while the container has another entry.
    bool more(Count& remaining);

    // Typed reads. `field` names the field in error messages.
    bool read_unsigned(std::string_view field, std::uint64_t max, std::uint64_t& out);
    bool read_signed(std::string_view field, std::int64_t min, std::int64_t max, std::int64_t& out);
    bool read_bool(std::string_view field, bool& out);
    bool read_float(std::string_view field, double& out);
    bool read_text(std::string_view field, std::string& out);
    bool read_bytes(std::string_view field, std::vector<std::uint8_t>& out);
    // A name (map key or variant name): a text or byte string. The view points into the
    // input, or into `scratch` when the string came in chunks. `what` says which name
    // ("map key") in error messages.
    bool read_name(std::string_view what, std::string& scratch, std::string_view& out);
    // Charges `bytes` of decoded-memory overhead (collection elements) against a budget of a
    // few times the input size, so small items cannot be inflated into huge allocations.
    bool charge(std::size_t bytes);
    // Container heads (after tags). A definite count larger than the input could hold fails
    // here, before anyone reserves memory for it.
    bool begin_array(std::string_view field, Count& count);
    bool begin_map(std::string_view field, Count& count);

private:
    bool need(std::size_t n);
    bool read_argument(std::uint8_t info, std::uint64_t& out);
    // Appends a string's content (definite or chunked) whose head was just read.
    // `kind` and `name` describe the item in error messages ("field", "width").
    bool read_string_content(const Head& head, std::string_view kind, std::string_view name,
                             std::string* out_text, std::vector<std::uint8_t>* out_bytes);
    bool expect(const Head& head, Major major, std::string_view field, std::string_view expected);
    // The entry count of a container head just read (pairs for maps; nullopt when
    // indefinite), refused when the rest of the input could not hold that many entries.
    bool entry_count(const Head& head, std::string_view kind, std::string_view name, Count& count);

    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::size_t budget_ = input_.size() * 8 + 64 * 1024;
    bool failed_ = false;
    std::string error_;
};

// A short description of what a head introduces ("text string", "map", "float", ...).
std::string_view describe(const Head& head);

}  // namespace zephrane::protocol::cbor
