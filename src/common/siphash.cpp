/*
 * Implements SipHash as one incremental core. The constructor mixes the key into four state words
 * with SipHash's fixed initialization constants. write packs bytes into little-endian 8-byte
 * blocks and compresses each whole block with the c rounds. finish runs the last block and the d
 * finalization rounds on a copy of the state. siphash24, siphash13 and hash_bytes are one-shot
 * wrappers that fix the round counts and the key.
 */
#include "common/siphash.h"

#include <bit>

namespace zephrane {

SipHasher::SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      state_{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull} {}

void SipHasher::rounds(State& s, int count) {
    for (int i = 0; i < count; ++i) {
        s.v0 += s.v1;
        s.v1 = std::rotl(s.v1, 13);
        s.v1 ^= s.v0;
        s.v0 = std::rotl(s.v0, 32);
        s.v2 += s.v3;
        s.v3 = std::rotl(s.v3, 16);
        s.v3 ^= s.v2;
        s.v0 += s.v3;
        s.v3 = std::rotl(s.v3, 21);
        s.v3 ^= s.v0;
        s.v2 += s.v1;
        s.v1 = std::rotl(s.v1, 17);
        s.v1 ^= s.v2;
        s.v2 = std::rotl(s.v2, 32);
    }
}

void SipHasher::compress(std::uint64_t block) {
    state_.v3 ^= block;
    rounds(state_, c_rounds_);
    state_.v0 ^= block;
}

void SipHasher::write(std::span<const std::uint8_t> bytes) {
    total_len_ += bytes.size();
    std::size_t i = 0;
    // Complete a partial block first.
    while (tail_len_ > 0 && tail_len_ < 8 && i < bytes.size()) {
        tail_ |= std::uint64_t{bytes[i++]} << (8 * tail_len_++);
    }
    // A pending block that this write fills up is compressed before the loop over whole blocks, so
    // split writes hash the same as one write.
    if (tail_len_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_len_ = 0;
    }
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t block = 0;
        // The block is assembled from the highest byte down, so bytes[i] lands in the lowest 8
        // bits.
        for (int b = 7; b >= 0; --b) {
            block = (block << 8) | bytes[i + b];
        }
        compress(block);
    }
    for (; i < bytes.size(); ++i) {
        tail_ |= std::uint64_t{bytes[i]} << (8 * tail_len_++);
    }
}

std::uint64_t SipHasher::finish() const {
    State s = state_;
    // Only the low 8 bits of the total length survive the shift. Writing 11 bytes leaves one
    // compressed block, 3 tail bytes and 11 in the top byte.
    const std::uint64_t last = tail_ | (total_len_ << 56);
    s.v3 ^= last;
    rounds(s, c_rounds_);
    s.v0 ^= last;
    // XORing 0xff into v2 marks the start of finalization before the d rounds.
    s.v2 ^= 0xff;
    rounds(s, d_rounds_);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
    SipHasher hasher(2, 4, k0, k1);
    hasher.write(bytes);
    return hasher.finish();
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
    SipHasher hasher(1, 3, k0, k1);
    hasher.write(bytes);
    return hasher.finish();
}

std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes) {
    SipHasher hasher(1, 3, 0, 0);
    std::uint8_t length[8];
    const std::uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    // The length prefix makes a text and the same text with extra bytes differ already in their
    // first block.
    hasher.write(length);
    hasher.write(bytes);
    return hasher.finish();
}

}  // namespace zephrane
