// CRC-32 by carry-less multiplication (folding 64 bytes at a time) or eight tables; Adler-32 in
// AVX2 registers or plain loops.
#include "png/png_checksum.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace qu4rn::png {
namespace {

constexpr std::uint32_t kCrcPolynomial = 0xedb88320;  // bit-reversed, as PNG and zlib use it
constexpr std::uint32_t kAdlerModulus = 65521;
// The most bytes after which the Adler-32 sums still fit in 32 bits before their reduction.
constexpr std::size_t kAdlerBlock = 5552;

using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kCrcPolynomial : 0);
    tables[0][i] = crc;
  }
  for (std::size_t t = 1; t < 8; ++t) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t prev = tables[t - 1][i];
      tables[t][i] = (prev >> 8) ^ tables[0][prev & 0xff];
    }
  }
  return tables;
}

constexpr CrcTables kCrcTables = make_crc_tables();

// On the inverted register, eight bytes per step.
std::uint32_t crc_tables(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  const auto& t = kCrcTables;
  for (; size >= 8; size -= 8, data += 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    word ^= crc;
    crc = t[7][word & 0xff] ^ t[6][(word >> 8) & 0xff] ^ t[5][(word >> 16) & 0xff] ^
          t[4][(word >> 24) & 0xff] ^ t[3][(word >> 32) & 0xff] ^ t[2][(word >> 40) & 0xff] ^
          t[1][(word >> 48) & 0xff] ^ t[0][word >> 56];
  }
  for (; size > 0; --size, ++data) crc = (crc >> 8) ^ t[0][(crc ^ *data) & 0xff];
  return crc;
}

#if defined(__x86_64__)
// Folding as in "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ Instruction"
// (Gopal et al., Intel, 2009): four 128-bit lanes folded over 64 bytes, then into one, then a
// Barrett reduction. The constants are powers of x modulo the polynomial, bit-reversed.
[[gnu::target("pclmul,sse4.1")]] inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x times x^k modulo the polynomial, plus next.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// On the inverted register; size at least 64.
[[gnu::target("pclmul,sse4.1")]] std::uint32_t crc_fold(std::uint32_t crc, const std::uint8_t* data,
                                                        std::size_t size) {
  __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(data + 16);
  __m128i x3 = load(data + 32);
  __m128i x4 = load(data + 48);
  data += 64;
  size -= 64;
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  for (; size >= 64; size -= 64, data += 64) {
    x1 = fold(x1, k1k2, load(data));
    x2 = fold(x2, k1k2, load(data + 16));
    x3 = fold(x3, k1k2, load(data + 32));
    x4 = fold(x4, k1k2, load(data + 48));
  }
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; size >= 16; size -= 16, data += 16) x1 = fold(x1, k3k4, load(data));

  // 128 bits to 64, then Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00), _mm_srli_si128(x, 4));
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  x = _mm_xor_si128(x, t);
  const auto folded = static_cast<std::uint32_t>(_mm_extract_epi32(x, 1));
  return crc_tables(folded, data, size);
}
#endif

std::uint32_t adler_scalar(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  std::uint32_t s1 = adler & 0xffff;
  std::uint32_t s2 = adler >> 16;
  while (size > 0) {
    const std::size_t n = std::min(size, kAdlerBlock);
    for (std::size_t i = 0; i < n; ++i) {
      s1 += data[i];
      s2 += s1;
    }
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
    data += n;
    size -= n;
  }
  return s2 << 16 | s1;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] std::uint64_t sum_lanes(__m256i v) {
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i quarter = _mm_add_epi32(half, _mm_unpackhi_epi64(half, half));
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(quarter))) +
         static_cast<std::uint32_t>(_mm_extract_epi32(quarter, 1));
}

// 32 bytes a step: s1 by sums of absolute differences from zero, s2 by bytes weighted 32 to 1
// plus 32 times each step's starting s1, all reduced once per kAdlerBlock bytes.
[[gnu::target("avx2")]] std::uint32_t adler_avx2(std::uint32_t adler, const std::uint8_t* data,
                                                 std::size_t size) {
  std::uint64_t s1 = adler & 0xffff;
  std::uint64_t s2 = adler >> 16;
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (size >= 32) {
    const std::size_t steps = std::min(size, kAdlerBlock) / 32;
    __m256i v1 = zero;
    __m256i v2 = zero;
    __m256i before = zero;  // the sum of v1 at the start of every step
    for (std::size_t i = 0; i < steps; ++i, data += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
      before = _mm256_add_epi32(before, v1);
      v1 = _mm256_add_epi32(v1, _mm256_sad_epu8(bytes, zero));
      v2 = _mm256_add_epi32(v2, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    s2 += 32 * steps * s1 + 32 * sum_lanes(before) + sum_lanes(v2);
    s1 += sum_lanes(v1);
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
    size -= steps * 32;
  }
  return adler_scalar(static_cast<std::uint32_t>(s2 << 16 | s1), data, size);
}
#endif

}  // namespace

std::uint32_t crc32([[maybe_unused]] SimdPath path, std::uint32_t crc, const std::uint8_t* data,
                    std::size_t size) {
#if defined(__x86_64__)
  if (path == SimdPath::avx2 && size >= 64) return ~crc_fold(~crc, data, size);
#endif
  return ~crc_tables(~crc, data, size);
}

std::uint32_t adler32([[maybe_unused]] SimdPath path, std::uint32_t adler, const std::uint8_t* data,
                      std::size_t size) {
#if defined(__x86_64__)
  if (path == SimdPath::avx2) return adler_avx2(adler, data, size);
#endif
  return adler_scalar(adler, data, size);
}

}  // namespace qu4rn::png
