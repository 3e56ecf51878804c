// The five PNG filters of an RGBA row: one pass adds up the cost of each, a second writes the
// cheapest. Every filtered byte depends on unfiltered bytes only, so 32 of them are made at once.
#include "png/png_filter.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>

namespace qu4rn::png {
namespace {

constexpr std::size_t kPixelBytes = 4;
constexpr std::size_t kVector = 32;

using Costs = std::array<std::uint64_t, 5>;

inline std::uint8_t paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

// The byte the filter predicts for row[i], a, b and c being its left, upper and upper-left
// neighbours (0 outside the image).
inline std::uint8_t predict(PngFilter filter, int a, int b, int c) {
  switch (filter) {
    case PngFilter::none:
      return 0;
    case PngFilter::sub:
      return static_cast<std::uint8_t>(a);
    case PngFilter::up:
      return static_cast<std::uint8_t>(b);
    case PngFilter::average:
      return static_cast<std::uint8_t>((a + b) >> 1);
    case PngFilter::paeth:
      return paeth_predictor(a, b, c);
  }
  return 0;
}

// |v| with v read as a signed byte, as libpng weighs filtered bytes. Written as a distance from
// 128 because that form vectorises to fewer instructions.
inline std::uint32_t magnitude(std::uint8_t v) {
  const int biased = static_cast<std::uint8_t>(v ^ 0x80);
  return static_cast<std::uint32_t>(std::abs(biased - 128));
}

void add_stretch_costs(const std::uint8_t* row, const std::uint8_t* prev, std::size_t from,
                       std::size_t to, Costs& costs) {
  std::uint32_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint8_t x = row[i];
    const std::uint8_t a = row[i - kPixelBytes];
    const std::uint8_t b = prev[i];
    const std::uint8_t c = prev[i - kPixelBytes];
    none += magnitude(x);
    sub += magnitude(static_cast<std::uint8_t>(x - a));
    up += magnitude(static_cast<std::uint8_t>(x - b));
    average += magnitude(static_cast<std::uint8_t>(x - ((a + b) >> 1)));
    paeth += magnitude(static_cast<std::uint8_t>(x - paeth_predictor(a, b, c)));
  }
  costs[0] += none;
  costs[1] += sub;
  costs[2] += up;
  costs[3] += average;
  costs[4] += paeth;
}

// Plain loops the compiler vectorises for any processor: the first pixel, which has no left
// neighbour, apart, so that the main loop has no branch on the position.
void add_costs_scalar(const std::uint8_t* row, const std::uint8_t* prev, std::size_t from,
                      std::size_t to, Costs& costs) {
  std::size_t i = from;
  for (; i < to && i < kPixelBytes; ++i) {
    for (std::size_t f = 0; f < costs.size(); ++f) {
      const auto filter = static_cast<PngFilter>(f);
      costs[f] += magnitude(static_cast<std::uint8_t>(row[i] - predict(filter, 0, prev[i], 0)));
    }
  }
  // 32-bit sums vectorise best; they are added up before they could overflow.
  constexpr std::size_t kStretch = std::size_t{1} << 24;
  while (i < to) {
    const std::size_t stretch_end = std::min(to, i + kStretch);
    add_stretch_costs(row, prev, i, stretch_end, costs);
    i = stretch_end;
  }
}

template <PngFilter kFilter>
void apply_scalar_from_second_pixel(const std::uint8_t* row, const std::uint8_t* prev,
                                    std::size_t from, std::size_t to, std::uint8_t* out) {
  for (std::size_t i = from; i < to; ++i) {
    const std::uint8_t p = predict(kFilter, row[i - kPixelBytes], prev[i], prev[i - kPixelBytes]);
    out[i] = static_cast<std::uint8_t>(row[i] - p);
  }
}

void apply_scalar(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prev,
                  std::size_t from, std::size_t to, std::uint8_t* out) {
  std::size_t i = from;
  for (; i < to && i < kPixelBytes; ++i) {
    out[i] = static_cast<std::uint8_t>(row[i] - predict(filter, 0, prev[i], 0));
  }
  switch (filter) {
    case PngFilter::none:
      return apply_scalar_from_second_pixel<PngFilter::none>(row, prev, i, to, out);
    case PngFilter::sub:
      return apply_scalar_from_second_pixel<PngFilter::sub>(row, prev, i, to, out);
    case PngFilter::up:
      return apply_scalar_from_second_pixel<PngFilter::up>(row, prev, i, to, out);
    case PngFilter::average:
      return apply_scalar_from_second_pixel<PngFilter::average>(row, prev, i, to, out);
    case PngFilter::paeth:
      return apply_scalar_from_second_pixel<PngFilter::paeth>(row, prev, i, to, out);
  }
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] inline __m256i load_avx2(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

struct Neighbours {
  __m256i x, a, b, c;
};

[[gnu::target("avx2")]] inline Neighbours load_neighbours(const std::uint8_t* row,
                                                          const std::uint8_t* prev, std::size_t i) {
  return {load_avx2(row + i), load_avx2(row + i - kPixelBytes), load_avx2(prev + i),
          load_avx2(prev + i - kPixelBytes)};
}

[[gnu::target("avx2")]] inline __m256i average_avx2(__m256i a, __m256i b) {
  // _mm256_avg_epu8 rounds up; the filter rounds down.
  const __m256i odd = _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1));
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), odd);
}

[[gnu::target("avx2")]] inline __m256i at_most(__m256i x, __m256i y) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x);
}

// The Paeth predictor in bytes: pa = |b - c| and pb = |a - c| fit, and pc = |pa +- pb| is their
// sum when a - c and b - c have the same sign (saturating at 255 changes no comparison, as pc is
// then at least pa and pb), their difference otherwise.
[[gnu::target("avx2")]] inline __m256i paeth_avx2(__m256i a, __m256i b, __m256i c) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i b_below_c = _mm256_subs_epu8(c, b);
  const __m256i a_below_c = _mm256_subs_epu8(c, a);
  const __m256i pa = _mm256_or_si256(_mm256_subs_epu8(b, c), b_below_c);
  const __m256i pb = _mm256_or_si256(_mm256_subs_epu8(a, c), a_below_c);
  const __m256i same_sign =
      _mm256_cmpeq_epi8(_mm256_cmpeq_epi8(b_below_c, zero), _mm256_cmpeq_epi8(a_below_c, zero));
  const __m256i sum = _mm256_adds_epu8(pa, pb);
  const __m256i difference = _mm256_or_si256(_mm256_subs_epu8(pa, pb), _mm256_subs_epu8(pb, pa));
  const __m256i pc = _mm256_blendv_epi8(difference, sum, same_sign);
  const __m256i take_a = _mm256_and_si256(at_most(pa, pb), at_most(pa, pc));
  const __m256i take_b = at_most(pb, pc);
  return _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, take_b), a, take_a);
}

[[gnu::target("avx2")]] inline __m256i cost_avx2(__m256i filtered) {
  return _mm256_sad_epu8(_mm256_abs_epi8(filtered), _mm256_setzero_si256());
}

[[gnu::target("avx2")]] inline std::uint64_t sum_avx2(__m256i v) {
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1));
}

// i from kVector on, so that every left neighbour lies inside the row.
[[gnu::target("avx2")]] void add_costs_avx2(const std::uint8_t* row, const std::uint8_t* prev,
                                            std::size_t from, std::size_t to, Costs& costs) {
  __m256i none = _mm256_setzero_si256();
  __m256i sub = none, up = none, average = none, paeth = none;
  for (std::size_t i = from; i < to; i += kVector) {
    const Neighbours n = load_neighbours(row, prev, i);
    none = _mm256_add_epi64(none, cost_avx2(n.x));
    sub = _mm256_add_epi64(sub, cost_avx2(_mm256_sub_epi8(n.x, n.a)));
    up = _mm256_add_epi64(up, cost_avx2(_mm256_sub_epi8(n.x, n.b)));
    average = _mm256_add_epi64(average, cost_avx2(_mm256_sub_epi8(n.x, average_avx2(n.a, n.b))));
    paeth = _mm256_add_epi64(paeth, cost_avx2(_mm256_sub_epi8(n.x, paeth_avx2(n.a, n.b, n.c))));
  }
  costs[0] += sum_avx2(none);
  costs[1] += sum_avx2(sub);
  costs[2] += sum_avx2(up);
  costs[3] += sum_avx2(average);
  costs[4] += sum_avx2(paeth);
}

[[gnu::target("avx2")]] void apply_avx2(PngFilter filter, const std::uint8_t* row,
                                        const std::uint8_t* prev, std::size_t from, std::size_t to,
                                        std::uint8_t* out) {
  switch (filter) {
    case PngFilter::none:
      std::memcpy(out + from, row + from, to - from);
      return;
    case PngFilter::sub:
      for (std::size_t i = from; i < to; i += kVector) {
        const Neighbours n = load_neighbours(row, prev, i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sub_epi8(n.x, n.a));
      }
      return;
    case PngFilter::up:
      for (std::size_t i = from; i < to; i += kVector) {
        const Neighbours n = load_neighbours(row, prev, i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sub_epi8(n.x, n.b));
      }
      return;
    case PngFilter::average:
      for (std::size_t i = from; i < to; i += kVector) {
        const Neighbours n = load_neighbours(row, prev, i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_sub_epi8(n.x, average_avx2(n.a, n.b)));
      }
      return;
    case PngFilter::paeth:
      for (std::size_t i = from; i < to; i += kVector) {
        const Neighbours n = load_neighbours(row, prev, i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_sub_epi8(n.x, paeth_avx2(n.a, n.b, n.c)));
      }
      return;
  }
}
#endif

}  // namespace

RowFilter::RowFilter(std::size_t row_bytes, SimdPath path)
    : row_bytes_(row_bytes), path_(path), zeros_(row_bytes) {}

PngFilter RowFilter::filter(const std::uint8_t* row, const std::uint8_t* prev,
                            std::uint8_t* out) const {
  const std::size_t n = row_bytes_;
  const std::uint8_t* const above = prev != nullptr ? prev : zeros_.data();
  // The vector loops take whole vectors from kVector on; the first and the rest are done apart.
  std::size_t vector_from = n;
  std::size_t vector_to = n;
#if defined(__x86_64__)
  if (path_ == SimdPath::avx2 && n >= 2 * kVector) {
    vector_from = kVector;
    vector_to = n - n % kVector;
  }
#endif
  Costs costs{};
  add_costs_scalar(row, above, 0, vector_from, costs);
#if defined(__x86_64__)
  if (vector_from < vector_to) add_costs_avx2(row, above, vector_from, vector_to, costs);
#endif
  add_costs_scalar(row, above, vector_to, n, costs);

  std::size_t best = 0;
  for (std::size_t f = 1; f < costs.size(); ++f) {
    if (costs[f] < costs[best]) best = f;
  }
  const auto chosen = static_cast<PngFilter>(best);
  out[0] = static_cast<std::uint8_t>(chosen);
  std::uint8_t* const filtered = out + 1;
  apply_scalar(chosen, row, above, 0, vector_from, filtered);
#if defined(__x86_64__)
  if (vector_from < vector_to) apply_avx2(chosen, row, above, vector_from, vector_to, filtered);
#endif
  apply_scalar(chosen, row, above, vector_to, n, filtered);
  return chosen;
}

}  // namespace qu4rn::png
