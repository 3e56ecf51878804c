// Adaptive PNG row filtering for 8-bit RGBA rows: each row gets the filter that looks cheapest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "png/png_simd.hpp"

namespace qu4rn::png {

// The PNG filter types of filter method 0, by their number in the file.
enum class PngFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// Filters rows of one width.
class RowFilter {
 public:
  // row_bytes: 4 times the width in pixels, at least 4.
  RowFilter(std::size_t row_bytes, SimdPath path);

  // Writes the filter type byte and the filtered row to out (row_bytes + 1 bytes), choosing the
  // filter with the least sum of absolute values of the filtered bytes taken as signed, the
  // first of the five on a tie. prev is the unfiltered row above, or null for the first row.
  PngFilter filter(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out) const;

 private:
  std::size_t row_bytes_;
  SimdPath path_;
  std::vector<std::uint8_t> zeros_;  // the row above the first one
};

}  // namespace qu4rn::png
