/*
 * Decodes CBOR items from a byte span through one cursor, pos_, which every read advances. next()
 * turns an initial byte and its argument into a Head and drops tags on the way. The typed reads,
 * name reads and container heads all start from next(), then check the major type, range or length
 * against what remains of the input. The caller walks containers: begin_array or begin_map yields
 * a Count, enter() guards the depth, more() steps through entries until the count runs out or a
 * break byte appears, and leave() closes the container. Every failure goes through fail(), which
 * keeps the first message and moves the cursor to the end, so every later read returns false.
 */
#include "protocol/cbor_reader.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/utf8.h"

namespace zephrane::protocol::cbor {

namespace {

// "field `width`" for a named field, else the kind of item alone ("map key").
std::string label(std::string_view kind, std::string_view name) {
    // With a name the item is quoted in backticks, e.g. label("field", "width") gives "field
    // `width`"; an empty name, as skip() and read_name() pass, leaves the kind alone.
    return name.empty() ? std::string(kind) : fmt::format("{} `{}`", kind, name);
}

std::string field_label(std::string_view field) {
    return label("field", field);
}

}  // namespace

// Maps a head back to a readable name for error messages; within major 7 the additional
// information picks the kind, so 25 to 27 (half, single, double) all read as "float" and 31 as
// "break".
std::string_view describe(const Head& head) {
    switch (head.major) {
        case Major::Unsigned: return "unsigned integer";
        case Major::Negative: return "negative integer";
        case Major::Bytes: return "byte string";
        case Major::Text: return "text string";
        case Major::Array: return "array";
        case Major::Map: return "map";
        case Major::Tag: return "tag";
        case Major::Simple:
            switch (head.info) {
                case 20:
                case 21: return "boolean";
                case 22: return "null";
                case 23: return "undefined";
                case 25:
                case 26:
                case 27: return "float";
                case 31: return "break";
                default: return "simple value";
            }
    }
    return "item";
}

// Only the first message is kept, so the error names the root cause and not the follow-on failures
// of callers still unwinding; the cursor moves to the end either way.
void Reader::fail(std::string message) {
    if (!failed_) {
        failed_ = true;
        error_ = std::move(message);
    }
    pos_ = input_.size();
}

// Checks failed_ first, so after any error every read stops here without a second message; the
// subtraction cannot wrap because pos_ never passes the input size.
bool Reader::need(std::size_t n) {
    if (failed_) {
        return false;
    }
    if (input_.size() - pos_ < n) {
        fail("unexpected end of input");
        return false;
    }
    return true;
}

// Additional information 0 to 23 is the value itself, 24 to 27 announce a big-endian argument of
// 1, 2, 4 or 8 bytes, 31 marks an indefinite length (argument 0), and 28 to 30 are reserved.
bool Reader::read_argument(std::uint8_t info, std::uint64_t& out) {
    if (info < 24) {
        out = info;
        return true;
    }
    if (info == 31) {
        out = 0;
        return true;
    }
    if (info > 27) {
        fail(fmt::format("malformed item: reserved additional information {}", info));
        return false;
    }
    // E.g. info 26 gives 1 << 2 = 4 bytes, read most significant first, so 00 01 00 00 yields
    // 65536.
    const std::size_t width = std::size_t{1} << (info - 24);
    if (!need(width)) {
        return false;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | input_[pos_ + i];
    }
    pos_ += width;
    out = value;
    return true;
}

// Loops so that a chain of tags in front of an item is consumed head by head; only a non-tag head
// is returned.
bool Reader::next(Head& head) {
    for (;;) {
        if (!need(1)) {
            return false;
        }
        const std::uint8_t initial = input_[pos_++];
        head.major = static_cast<Major>(initial >> 5);
        head.info = initial & 0x1F;
        // Integers and tags have no indefinite form; for strings, arrays and maps info 31 is
        // accepted here and handled by their readers, and for major 7 it is the break.
        if (head.info == 31 && (head.major == Major::Unsigned || head.major == Major::Negative ||
                                head.major == Major::Tag)) {
            fail(fmt::format("malformed item: indefinite length for {}", describe(head)));
            return false;
        }
        // (Floats keep their bits in `argument`.)
        if (!read_argument(head.info, head.argument)) {
            return false;
        }
        if (head.major != Major::Tag) {
            return true;
        }
        // A tag: its number is skipped and the tagged item read in its place.
    }
}

// Restores the cursor only on success; on failure fail() has already moved it to the end.
bool Reader::peek(Head& head) {
    const std::size_t saved = pos_;
    if (!next(head)) {
        return false;
    }
    pos_ = saved;
    return true;
}

// Subtracts from budget_, which starts at eight times the input size plus 64 KiB; a request larger
// than what is left fails and leaves the budget unchanged.
bool Reader::charge(std::size_t bytes) {
    if (failed_) {
        return false;
    }
    if (bytes > budget_) {
        fail("message expands beyond the decoding memory budget");
        return false;
    }
    budget_ -= bytes;
    return true;
}

// Any non-null item, with any tags in front of it, is put back by restoring saved; a failed head
// read leaves the reader failed instead.
bool Reader::take_null() {
    const std::size_t saved = pos_;
    Head head;
    if (!next(head)) {
        return false;
    }
    if (head.major == Major::Simple && head.info == 22) {
        return true;
    }
    pos_ = saved;
    return false;
}

// Each successful call must be paired with leave(); skip() and read_bytes() call leave() only when
// enter() succeeded.
bool Reader::enter() {
    if (depth_ >= MAX_DEPTH) {
        fail(fmt::format("nesting deeper than {} levels", MAX_DEPTH));
        return false;
    }
    ++depth_;
    return true;
}

// A definite count is decremented before each entry, so Count{3} yields three trues and then
// false; nullopt instead looks at the next byte and consumes it only when it is the break.
bool Reader::more(Count& remaining) {
    if (failed_) {
        return false;
    }
    if (remaining) {
        if (*remaining == 0) {
            return false;
        }
        --*remaining;
        return true;
    }
    // Indefinite: runs until a break byte.
    if (!need(1)) {
        return false;
    }
    if (input_[pos_] == BREAK_BYTE) {
        ++pos_;
        return false;
    }
    return true;
}

// Recurses once per nesting level, so enter() bounds the recursion at MAX_DEPTH; integers and tags
// are finished once next() has read their head, and strings are stepped over without storing their
// content.
void Reader::skip() {
    Head head;
    if (!next(head)) {
        return;
    }
    switch (head.major) {
        case Major::Unsigned:
        case Major::Negative:
        case Major::Tag:
            return;
        case Major::Bytes:
        case Major::Text:
            read_string_content(head, "ignored item", "", nullptr, nullptr);
            return;
        case Major::Array:
        case Major::Map: {
            Count count;
            if (!entry_count(head, "ignored item", "", count) || !enter()) {
                return;
            }
            while (more(count)) {
                skip();
                // In a map each count unit is one key-value pair, so a second skip takes the
                // value.
                if (head.major == Major::Map) {
                    skip();  // the value after the key
                }
            }
            leave();
            return;
        }
        case Major::Simple:
            // A break where an item should start belongs to no indefinite container being walked.
            if (head.info == 31) {
                fail("unexpected break");
            }
            return;
    }
}

// Both outputs may be null, as skip() passes, and then the content is only stepped over.
bool Reader::read_string_content(const Head& head, std::string_view kind, std::string_view name,
                                 std::string* out_text, std::vector<std::uint8_t>* out_bytes) {
    auto take = [&](std::uint64_t length) {
        // The length is compared against the remaining bytes before anything is appended, so a
        // claimed length can never make out_text or out_bytes grow past the input size.
        if (length > input_.size() - pos_) {
            fail(fmt::format("length {} of {} exceeds the remaining input", length,
                             label(kind, name)));
            return false;
        }
        const auto* start = input_.data() + pos_;
        if (out_text) {
            out_text->append(reinterpret_cast<const char*>(start), length);
        }
        if (out_bytes) {
            out_bytes->insert(out_bytes->end(), start, start + length);
        }
        pos_ += length;
        return true;
    };
    if (!head.indefinite()) {
        return take(head.argument);
    }
    // Chunks: definite strings of the same major type, up to a break.
    for (;;) {
        if (!need(1)) {
            return false;
        }
        if (input_[pos_] == BREAK_BYTE) {
            ++pos_;
            return true;
        }
        Head chunk;
        if (!next(chunk)) {
            return false;
        }
        // Each chunk must be a definite string of the outer string's major type; nested indefinite
        // chunks are refused.
        if (chunk.major != head.major || chunk.indefinite()) {
            fail(fmt::format("invalid chunk in {}: {}", label(kind, name), describe(chunk)));
            return false;
        }
        if (!take(chunk.argument)) {
            return false;
        }
    }
}

// Checks only the major type; the message uses the wording the caller passes, so read_signed can
// say "integer" while checking for Negative.
bool Reader::expect(const Head& head, Major major, std::string_view field, std::string_view expected) {
    if (head.major == major) {
        return true;
    }
    fail(fmt::format("invalid type for {}: expected {}, found {}", field_label(field), expected,
                     describe(head)));
    return false;
}

bool Reader::read_unsigned(std::string_view field, std::uint64_t max, std::uint64_t& out) {
    Head head;
    if (!next(head)) {
        return false;
    }
    // Caught before expect() to give a range message rather than a type message; CBOR encodes
    // -1-n, so argument 4 means -5.
    if (head.major == Major::Negative) {
        fail(fmt::format("invalid value for {}: negative integer -1-{} for an unsigned field",
                         field_label(field), head.argument));
        return false;
    }
    if (!expect(head, Major::Unsigned, field, "unsigned integer")) {
        return false;
    }
    if (head.argument > max) {
        fail(fmt::format("invalid value for {}: {} is out of range (max {})", field_label(field),
                         head.argument, max));
        return false;
    }
    out = head.argument;
    return true;
}

bool Reader::read_signed(std::string_view field, std::int64_t min, std::int64_t max, std::int64_t& out) {
    Head head;
    if (!next(head)) {
        return false;
    }
    // Non-negative values arrive as major 0 and only need the upper bound checked; they cannot
    // fall below the lower bound.
    if (head.major == Major::Unsigned) {
        if (head.argument > static_cast<std::uint64_t>(max)) {
            fail(fmt::format("invalid value for {}: {} is out of range ({} to {})",
                             field_label(field), head.argument, min, max));
            return false;
        }
        out = static_cast<std::int64_t>(head.argument);
        return true;
    }
    if (!expect(head, Major::Negative, field, "integer")) {
        return false;
    }
    // The value is -1 - argument; it fits when argument <= -1 - min.
    if (head.argument > static_cast<std::uint64_t>(-(min + 1))) {
        fail(fmt::format("invalid value for {}: -1-{} is out of range ({} to {})",
                         field_label(field), head.argument, min, max));
        return false;
    }
    out = -1 - static_cast<std::int64_t>(head.argument);
    return true;
}

bool Reader::read_bool(std::string_view field, bool& out) {
    Head head;
    if (!next(head)) {
        return false;
    }
    // Simple values 20 and 21 are false and true; null, undefined and other simple values are type
    // errors.
    if (head.major == Major::Simple && (head.info == 20 || head.info == 21)) {
        out = head.info == 21;
        return true;
    }
    fail(fmt::format("invalid type for {}: expected boolean, found {}", field_label(field),
                     describe(head)));
    return false;
}

bool Reader::read_float(std::string_view field, double& out) {
    Head head;
    if (!next(head)) {
        return false;
    }
    // Any of the three float widths is accepted and widened; integers are not converted to floats.
    if (head.major == Major::Simple) {
        if (head.info == 25) {
            out = half_to_double(static_cast<std::uint16_t>(head.argument));
            return true;
        }
        if (head.info == 26) {
            out = single_to_double(static_cast<std::uint32_t>(head.argument));
            return true;
        }
        if (head.info == 27) {
            // The argument already holds the 64 bits in host order, so copying them yields the
            // double, NaN payload included.
            std::memcpy(&out, &head.argument, sizeof out);
            return true;
        }
    }
    fail(fmt::format("invalid type for {}: expected float, found {}", field_label(field),
                     describe(head)));
    return false;
}

bool Reader::read_text(std::string_view field, std::string& out) {
    Head head;
    if (!next(head) || !expect(head, Major::Text, field, "text string")) {
        return false;
    }
    // Cleared first because read_string_content appends.
    out.clear();
    if (!read_string_content(head, "field", field, &out, nullptr)) {
        return false;
    }
    // Validated after the chunks are joined, so a character whose bytes are split across two
    // chunks still passes.
    if (!utf8::is_valid(out)) {
        fail(fmt::format("invalid UTF-8 in {}", field_label(field)));
        return false;
    }
    return true;
}

bool Reader::read_bytes(std::string_view field, std::vector<std::uint8_t>& out) {
    Head head;
    if (!next(head)) {
        return false;
    }
    out.clear();
    // Both a byte string and an array of unsigned integers are accepted; in the array form each
    // element must be at most 255.
    if (head.major == Major::Bytes) {
        return read_string_content(head, "field", field, nullptr, &out);
    }
    if (head.major != Major::Array) {
        fail(fmt::format("invalid type for {}: expected byte string, found {}", field_label(field),
                         describe(head)));
        return false;
    }
    // An array of integers 0-255, one per byte.
    Count count;
    if (!entry_count(head, "field", field, count) || !enter()) {
        return false;
    }
    if (count) {
        out.reserve(*count);  // bounded by the input: one byte per element at least
    }
    while (more(count)) {
        std::uint64_t value = 0;
        if (!read_unsigned(field, 0xFF, value)) {
            break;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    leave();
    // The loop also ends on a failed element, so the result comes from the sticky state and not
    // from the loop.
    return ok();
}

// The definite case copies nothing: out views the input and stays valid only as long as the input
// does. Only chunked names go through scratch, which must outlive out. Neither path checks UTF-8.
bool Reader::read_name(std::string_view what, std::string& scratch, std::string_view& out) {
    Head head;
    if (!next(head)) {
        return false;
    }
    if (head.major != Major::Text && head.major != Major::Bytes) {
        fail(fmt::format("invalid type for {}: expected text string, found {}", what,
                         describe(head)));
        return false;
    }
    if (!head.indefinite()) {
        if (head.argument > input_.size() - pos_) {
            fail(fmt::format("length {} of {} exceeds the remaining input", head.argument, what));
            return false;
        }
        out = std::string_view(reinterpret_cast<const char*>(input_.data() + pos_), head.argument);
        pos_ += head.argument;
        return true;
    }
    scratch.clear();
    if (!read_string_content(head, what, "", &scratch, nullptr)) {
        return false;
    }
    out = scratch;
    return true;
}

// A nullopt count means indefinite and leaves the bound to more() and the break byte.
bool Reader::entry_count(const Head& head, std::string_view kind, std::string_view name, Count& count) {
    count.reset();
    if (head.indefinite()) {
        return true;
    }
    // Every item takes at least one byte (a map entry two), so a count beyond the rest of
    // the input is a lie: refuse it before anyone reserves memory for it.
    const std::uint64_t min_entry_bytes = head.major == Major::Map ? 2 : 1;
    // E.g. with 10 bytes left, a map of 6 pairs fails because 6 > 10 / 2 = 5, while an array of 10
    // entries passes.
    if (head.argument > (input_.size() - pos_) / min_entry_bytes) {
        fail(fmt::format("length {} of {} exceeds the remaining input", head.argument,
                         label(kind, name)));
        return false;
    }
    count = head.argument;
    return true;
}

// Returns false at the first failing step; count means something only when true is returned.
bool Reader::begin_array(std::string_view field, Count& count) {
    Head head;
    return next(head) && expect(head, Major::Array, field, "array") &&
           entry_count(head, "field", field, count);
}

bool Reader::begin_map(std::string_view field, Count& count) {
    Head head;
    return next(head) && expect(head, Major::Map, field, "map") &&
           entry_count(head, "field", field, count);
}

}  // namespace zephrane::protocol::cbor
