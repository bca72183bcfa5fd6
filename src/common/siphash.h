#pragma once
// SipHash (Aumasson and Bernstein), with the number of compression and finalization rounds as
// parameters of one core: SipHash-2-4 is the published reference instance, SipHash-1-3 the
// faster one used for content fingerprints.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zephrane {

// Incremental SipHash over the concatenation of everything written.
class SipHasher {
public:
    SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1);

    void write(std::span<const std::uint8_t> bytes);
    // The 64-bit result; the hasher is left unchanged.
    std::uint64_t finish() const;

private:
    struct State {
        std::uint64_t v0, v1, v2, v3;
    };
    static void rounds(State& s, int count);
    void compress(std::uint64_t block);

    int c_rounds_;
    int d_rounds_;
    State state_;
    std::uint64_t tail_ = 0;  // bytes not yet forming a whole 8-byte block, little-endian
    std::size_t tail_len_ = 0;
    std::uint64_t total_len_ = 0;
};

// SipHash-2-4 and SipHash-1-3 with the 128-bit key (k0, k1), in one call.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

// The content fingerprint used to tell clipboard contents, file lists and cursor images
// apart: SipHash-1-3 with a zero key over the 8-byte little-endian length of `bytes`
// followed by the bytes.
std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes);
// hash_bytes over the bytes of a text.
inline std::uint64_t hash_text(std::string_view bytes) {
    return hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace zephrane
