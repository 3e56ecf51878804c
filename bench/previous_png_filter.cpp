// The five PNG filters of an RGBA row and their costs, in plain loops the compiler vectorises.
#include "previous_png_filter.hpp"

#include <cstdlib>
#include <cstring>

namespace qu4rn::previous {
namespace {

constexpr std::size_t kPixelBytes = 4;

// |v| with v read as a signed byte: how far a filtered byte is from zero, as libpng weighs it.
// Written as a distance from 128 because that form vectorises to fewer instructions.
inline std::uint32_t magnitude(std::uint8_t v) {
  const int biased = static_cast<std::uint8_t>(v ^ 0x80);
  return static_cast<std::uint32_t>(std::abs(biased - 128));
}

inline std::uint8_t paeth_predictor(int a, int b, int c) {
  const int pa = b > c ? b - c : c - b;
  const int pb = a > c ? a - c : c - a;
  const int pc = a + b - 2 * c > 0 ? a + b - 2 * c : 2 * c - a - b;
  const int predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
  return static_cast<std::uint8_t>(predicted);
}

struct Costs {
  std::uint32_t none = 0;
  std::uint32_t sub = 0;
  std::uint32_t up = 0;
  std::uint32_t average = 0;
  std::uint32_t paeth = 0;
};

// One pass over the row computes all four candidates and all five costs. The first pixel has no
// left neighbour and is done apart, so that the main loop has no branch on the position.
[[gnu::always_inline]] inline Costs filter_candidates(const std::uint8_t* __restrict row,
                                                      const std::uint8_t* __restrict prev,
                                                      std::size_t n, std::uint8_t* __restrict sub,
                                                      std::uint8_t* __restrict up,
                                                      std::uint8_t* __restrict average,
                                                      std::uint8_t* __restrict paeth) {
  Costs costs;
  for (std::size_t i = 0; i < kPixelBytes; ++i) {
    const std::uint8_t x = row[i];
    const std::uint8_t b = prev[i];
    sub[i] = x;
    up[i] = static_cast<std::uint8_t>(x - b);
    average[i] = static_cast<std::uint8_t>(x - (b >> 1));
    paeth[i] = static_cast<std::uint8_t>(x - b);  // the predictor picks b when a and c are 0
    costs.none += magnitude(x);
    costs.sub += magnitude(sub[i]);
    costs.up += magnitude(up[i]);
    costs.average += magnitude(average[i]);
    costs.paeth += magnitude(paeth[i]);
  }
  std::uint32_t none = 0, sub_cost = 0, up_cost = 0, average_cost = 0, paeth_cost = 0;
  for (std::size_t i = kPixelBytes; i < n; ++i) {
    const std::uint8_t x = row[i];
    const std::uint8_t a = row[i - kPixelBytes];
    const std::uint8_t b = prev[i];
    const std::uint8_t c = prev[i - kPixelBytes];
    const auto s = static_cast<std::uint8_t>(x - a);
    const auto u = static_cast<std::uint8_t>(x - b);
    const auto v = static_cast<std::uint8_t>(x - ((a + b) >> 1));
    const auto p = static_cast<std::uint8_t>(x - paeth_predictor(a, b, c));
    sub[i] = s;
    up[i] = u;
    average[i] = v;
    paeth[i] = p;
    none += magnitude(x);
    sub_cost += magnitude(s);
    up_cost += magnitude(u);
    average_cost += magnitude(v);
    paeth_cost += magnitude(p);
  }
  costs.none += none;
  costs.sub += sub_cost;
  costs.up += up_cost;
  costs.average += average_cost;
  costs.paeth += paeth_cost;
  return costs;
}

// The same loop built for AVX2 halves its time. Chosen at run time rather than with
// target_clones, whose resolver runs during relocation, before a sanitizer runtime is ready.
[[gnu::target("avx2")]] Costs filter_candidates_avx2(const std::uint8_t* row,
                                                     const std::uint8_t* prev, std::size_t n,
                                                     std::uint8_t* sub, std::uint8_t* up,
                                                     std::uint8_t* average, std::uint8_t* paeth) {
  return filter_candidates(row, prev, n, sub, up, average, paeth);
}

Costs filter_candidates_baseline(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                                 std::uint8_t* sub, std::uint8_t* up, std::uint8_t* average,
                                 std::uint8_t* paeth) {
  return filter_candidates(row, prev, n, sub, up, average, paeth);
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace

RowFilter::RowFilter(std::size_t row_bytes)
    : row_bytes_(row_bytes), use_avx2_(has_avx2()), zeros_(row_bytes), candidates_(4 * row_bytes) {}

PngFilter RowFilter::filter(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out) {
  const std::size_t n = row_bytes_;
  std::uint8_t* const sub = candidates_.data();
  std::uint8_t* const up = sub + n;
  std::uint8_t* const average = up + n;
  std::uint8_t* const paeth = average + n;
  const std::uint8_t* const above = prev != nullptr ? prev : zeros_.data();
  const Costs costs = use_avx2_
                          ? filter_candidates_avx2(row, above, n, sub, up, average, paeth)
                          : filter_candidates_baseline(row, above, n, sub, up, average, paeth);

  PngFilter best = PngFilter::none;
  const std::uint8_t* chosen = row;
  std::uint32_t best_cost = costs.none;
  const auto consider = [&](PngFilter type, std::uint32_t cost, const std::uint8_t* bytes) {
    if (cost < best_cost) {
      best = type;
      best_cost = cost;
      chosen = bytes;
    }
  };
  consider(PngFilter::sub, costs.sub, sub);
  consider(PngFilter::up, costs.up, up);
  consider(PngFilter::average, costs.average, average);
  consider(PngFilter::paeth, costs.paeth, paeth);

  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, chosen, n);
  return best;
}

}  // namespace qu4rn::previous
