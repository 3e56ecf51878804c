// DEFLATE coding for PNG rows: one dynamic Huffman block per call, codes built from the block's own
// symbol counts, literals and runs of a repeated byte (matches at distance 1) only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "png/png_simd.hpp"

namespace qu4rn::png {

// Literal/length symbols (0-255 literals, 256 end of block, 257-285 lengths).
constexpr std::size_t kLitLenSymbols = 286;

// Code lengths of a Huffman code for the symbol counts freq, none longer than max_bits: a used
// symbol gets 1 to max_bits bits, an unused one 0, and the code is complete (of two codes at
// least, a second symbol being given a code if only one is used). max_bits must allow n codes.
void huffman_code_lengths(const std::uint32_t* freq, std::size_t n, unsigned max_bits,
                          std::uint8_t* lengths);

// Writes a raw DEFLATE stream into memory the caller provides, whole bytes at a time: the bits of
// a byte not yet complete stay inside between calls.
class DeflateWriter {
 public:
  explicit DeflateWriter(SimdPath path) : path_(path) {}

  // The most bytes write_block can add for size bytes of input.
  static std::size_t block_bound(std::size_t size);

  // Goes on writing at out, the bytes before it having been taken by the caller.
  void set_output(std::uint8_t* out) { out_ = out; }
  // The end of the whole bytes written so far.
  std::uint8_t* output() const { return out_; }

  // Adds whole bytes; only where the stream is at a byte boundary (see align).
  void write_bytes(const std::uint8_t* data, std::size_t size);

  // Codes data[0, size) as one dynamic block, the final one if last. data[-1] must be readable:
  // the byte before data in the stream, or at its start any byte other than data[0]. The symbol
  // counts come from every sample_rows-th of the rows of row_size bytes that data is made of.
  void write_block(const std::uint8_t* data, std::size_t size, std::size_t row_size,
                   std::size_t sample_rows, bool last);

  // Pads with zero bits to the next byte boundary.
  void align();

 private:
  void put(std::uint64_t bits, unsigned count);

  SimdPath path_;
  std::uint8_t* out_ = nullptr;
  std::uint64_t bits_ = 0;
  unsigned bit_count_ = 0;  // below 8 between calls
};

}  // namespace qu4rn::png
