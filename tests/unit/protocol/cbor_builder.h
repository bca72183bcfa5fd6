/*
 * Builds CBOR bytes in one growing vector through chained calls, each appending a head, a head
 * with its content, or raw bytes. Nothing is validated, so one chain can spell a well-formed
 * message or a broken one. raw() and append() splice in any bytes or a separately built fragment.
 */
#pragma once
// Builds CBOR bytes by hand for tests: expected encodings and hostile inputs alike.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace zephrane::protocol::testing {

class Cbor {
public:
    // Any head in its shortest form.
    Cbor& head(int major, std::uint64_t value) {
        const auto mt = static_cast<std::uint8_t>(major << 5);
        if (value < 24) {
            bytes_.push_back(static_cast<std::uint8_t>(mt | value));
        } else if (value <= 0xFF) {
            raw({static_cast<std::uint8_t>(mt | 24), static_cast<std::uint8_t>(value)});
        } else if (value <= 0xFFFF) {
            bytes_.push_back(mt | 25);
            be(value, 2);
        } else if (value <= 0xFFFFFFFFu) {
            bytes_.push_back(mt | 26);
            be(value, 4);
        } else {
            bytes_.push_back(mt | 27);
            be(value, 8);
        }
        return *this;
    }
    Cbor& u(std::uint64_t v) { return head(0, v); }
    Cbor& neg(std::uint64_t n) { return head(1, n); }  // the value -1 - n
    // The head carries the byte length of s, not a character count.
    Cbor& text(std::string_view s) {
        head(3, s.size());
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    Cbor& bstr(std::span<const std::uint8_t> b) {
        head(2, b.size());
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    Cbor& map(std::uint64_t n) { return head(5, n); }
    Cbor& array(std::uint64_t n) { return head(4, n); }
    Cbor& null() { return raw({0xF6}); }
    Cbor& boolean(bool b) { return raw({static_cast<std::uint8_t>(b ? 0xF5 : 0xF4)}); }
    Cbor& raw(std::initializer_list<std::uint8_t> b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    Cbor& append(const Cbor& other) {
        bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
        return *this;
    }
    // {name: <field map follows>}
    Cbor& message(std::string_view name) { return map(1).text(name); }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    operator std::span<const std::uint8_t>() const { return bytes_; }

private:
    // Writes the low width bytes of v, most significant first: width 2 shifts by 8 and then by 0.
    void be(std::uint64_t v, int width) {
        for (int s = (width - 1) * 8; s >= 0; s -= 8) {
            bytes_.push_back(static_cast<std::uint8_t>(v >> s));
        }
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace zephrane::protocol::testing
