// The two checksums of a PNG file: CRC-32 of every chunk, Adler-32 of the zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/png_simd.hpp"

namespace qu4rn::png {

// crc: the CRC-32 of the bytes before, 0 for none; returns the CRC-32 with data appended.
std::uint32_t crc32(SimdPath path, std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// adler: the Adler-32 of the bytes before, 1 for none; returns the Adler-32 with data appended.
std::uint32_t adler32(SimdPath path, std::uint32_t adler, const std::uint8_t* data,
                      std::size_t size);

}  // namespace qu4rn::png
