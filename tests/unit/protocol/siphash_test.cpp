// SipHash: the reference vectors of SipHash-2-4 (key 00..0f, messages 00..(i-1)) check the
// shared core; SipHash-1-3 and hash_bytes are checked against independently computed values.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "common/siphash.h"

namespace zephrane {
namespace {

// The key bytes 00..0f read as two little-endian 64-bit words: K0 holds bytes 00..07 and K1 holds
// bytes 08..0f.
constexpr std::uint64_t K0 = 0x0706050403020100ull;
constexpr std::uint64_t K1 = 0x0f0e0d0c0b0a0908ull;

// Entry i is SipHash-2-4 under that key of the i-byte message made by counting_bytes(i).
constexpr std::array<std::uint64_t, 64> SIPHASH24_VECTORS = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
    0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull, 0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull,
    0xbed65cf21aa2ee98ull, 0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull, 0x2f2e6163076bcfadull,
    0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull, 0xad87a3535c49ef28ull, 0x32d892fad841c342ull,
    0x7127512f72f27cceull, 0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull, 0x9abfd8766a33735cull,
    0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull, 0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull,
    0xf935451de4f21df2ull, 0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull, 0xa192d576b245165aull,
    0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full, 0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull,
    0xb78dbfaf3a8d83bdull, 0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull, 0x958a324ceb064572ull,
};

// Returns the bytes 0, 1, …, n-1. The element type is uint8_t, so values would wrap past 255;
// every length used here is at most 100.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

TEST(SipHash, ReferenceVectors24) {
    for (std::size_t i = 0; i < SIPHASH24_VECTORS.size(); ++i) {
        EXPECT_EQ(siphash24(K0, K1, counting_bytes(i)), SIPHASH24_VECTORS[i]) << i;
    }
}

// The lengths cover the empty input, less than one 8-byte word, exactly one word, one byte short
// of two words, and 63 bytes.
TEST(SipHash, OneThreeInstance) {
    // Computed with OpenSSL's SIPHASH MAC (c-rounds 1, d-rounds 3) under the same key.
    const std::vector<std::pair<std::size_t, std::uint64_t>> cases = {
        {0, 0xabac0158050fc4dcull}, {1, 0xc9f49bf37d57ca93ull}, {8, 0x369095118d299a8eull},
        {15, 0xd320d86d2a519956ull}, {63, 0x9d199062b7bbb3a8ull}};
    for (const auto& [n, expected] : cases) {
        EXPECT_EQ(siphash13(K0, K1, counting_bytes(n)), expected) << n;
    }
}

// Every split from 0 to 63 bytes is tried, including empty writes at either end and cuts inside an
// 8-byte word. The hasher must carry partial words between writes.
TEST(SipHash, IncrementalWritesMatchOneShot) {
    const auto bytes = counting_bytes(63);
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        // The two numbers set the compression and finalization rounds. 2 and 4 select the variant
        // whose reference vectors are above.
        SipHasher hasher(2, 4, K0, K1);
        hasher.write(std::span(bytes).first(split));
        hasher.write(std::span(bytes).subspan(split));
        EXPECT_EQ(hasher.finish(), SIPHASH24_VECTORS[63]) << split;
    }
}

TEST(SipHash, HashBytesIsZeroKeyedOneThreeOverLengthAndBytes) {
    // Computed with CPython 3.11 (whose bytes hash is zero-keyed SipHash-1-3 under
    // PYTHONHASHSEED=0) over struct.pack('<Q', len(b)) + b.
    EXPECT_EQ(hash_bytes({}), 0xbd60acb658c79e45ull);
    const std::string hello = "hello";
    EXPECT_EQ(hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())),
              0x875d2e6a522e4e9cull);
    EXPECT_EQ(hash_bytes(counting_bytes(100)), 0xde5159da12a0a774ull);
}

}  // namespace
}  // namespace zephrane
