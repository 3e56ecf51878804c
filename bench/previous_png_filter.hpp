// Adaptive PNG row filtering for 8-bit RGBA rows: each row gets the filter that looks cheapest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qu4rn::previous {

// The PNG filter types of filter method 0, by their number in the file.
enum class PngFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// Filters rows of one width, keeping its scratch rows between calls.
class RowFilter {
 public:
  // row_bytes: 4 times the width in pixels, at least 4.
  explicit RowFilter(std::size_t row_bytes);

  // Writes the filter type byte and the filtered row to out (row_bytes + 1 bytes), choosing the
  // filter with the least sum of absolute values of the filtered bytes taken as signed, the
  // first of the five on a tie. prev is the unfiltered row above, or null for the first row.
  PngFilter filter(const std::uint8_t* row, const std::uint8_t* prev, std::uint8_t* out);

 private:
  std::size_t row_bytes_;
  bool use_avx2_;
  std::vector<std::uint8_t> zeros_;       // the row above the first one
  std::vector<std::uint8_t> candidates_;  // sub, up, average and paeth outputs, one after another
};

}  // namespace qu4rn::previous
