// write_png: rows filtered and DEFLATE-coded in blocks of about kBlockBytes, one pass, one thread;
// the coded bytes leave in IDAT chunks, one write each.
#include "png/png_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "core/failure.hpp"
#include "png/png_checksum.hpp"
#include "png/png_deflate.hpp"
#include "png/png_filter.hpp"

namespace qu4rn {
namespace {

using png::SimdPath;

constexpr std::size_t kPixelBytes = 4;
// Rows are filtered and coded in blocks of about this many bytes, each with its own Huffman codes:
// small enough to stay in the cache between the two passes and to follow the image's changes,
// large enough that the code tables in every block header cost little.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
// IDAT chunks hold at least this much, apart from the last.
constexpr std::size_t kChunkBytes = std::size_t{512} << 10;
// Room before a chunk's data for the signature, the IHDR chunk and the IDAT chunk's head, and
// after it for the CRC, IEND and the 8-byte stores of the bit writer.
constexpr std::size_t kHeadRoom = 64;
constexpr std::size_t kTailRoom = 64;
// Readable bytes around the filtered rows of a block, for the run search's vector loads.
constexpr std::size_t kRowPadding = 32;

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t kIhdrChunkBytes = 12 + 13;
// CMF: deflate with a 32 KiB window; FLG: the fastest level, check bits for a multiple of 31.
constexpr std::array<std::uint8_t, 2> kZlibHeader = {0x78, 0x01};
constexpr char kInvalidImage[] = "invalid image";

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw PngWriteError(describe_os_error(errno));
    }
    // A write that moves nothing would loop forever; nothing but a device fault does that.
    if (written == 0) throw PngWriteError(describe_os_error(EIO));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Writes a chunk whose type and data are at data - 4 .. data + size, its length before them and
// its CRC after them; returns the end of the CRC.
std::uint8_t* frame_chunk(SimdPath path, std::uint8_t* data, std::size_t size) {
  put_u32(data - 8, static_cast<std::uint32_t>(size));
  put_u32(data + size, png::crc32(path, 0, data - 4, size + 4));
  return data + size + 4;
}

// The file as it goes out: signature and IHDR ahead of the first IDAT chunk, IEND after the
// last, each chunk from one buffer in one write.
class ChunkWriter {
 public:
  ChunkWriter(int fd, SimdPath path, const RgbaImage& image, std::size_t capacity)
      : fd_(fd),
        path_(path),
        capacity_(capacity),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kHeadRoom + capacity + kTailRoom)) {
    std::uint8_t* start = data() - 8 - kIhdrChunkBytes - kSignature.size();
    std::memcpy(start, kSignature.data(), kSignature.size());
    std::uint8_t* header = start + kSignature.size() + 8;
    std::memcpy(header - 4, "IHDR", 4);
    put_u32(header, image.width);
    put_u32(header + 4, image.height);
    const std::array<std::uint8_t, 5> rest = {8, 6, 0, 0, 0};  // 8-bit RGBA, deflate, no interlace
    std::memcpy(header + 8, rest.data(), rest.size());
    frame_chunk(path_, header, 13);
    pending_start_ = start;
  }

  // Where IDAT data goes, and where it must end.
  std::uint8_t* data() { return buffer_.get() + kHeadRoom; }
  std::uint8_t* limit() { return data() + capacity_; }

  // Sends data() .. end as an IDAT chunk, then IEND if last.
  void send(std::uint8_t* end, bool last) {
    std::memcpy(data() - 4, "IDAT", 4);
    std::uint8_t* file_end = frame_chunk(path_, data(), static_cast<std::size_t>(end - data()));
    if (last) {
      std::memcpy(file_end + 4, "IEND", 4);
      file_end = frame_chunk(path_, file_end + 8, 0);
    }
    std::uint8_t* start = pending_start_ != nullptr ? pending_start_ : data() - 8;
    write_all(fd_, start, static_cast<std::size_t>(file_end - start));
    pending_start_ = nullptr;
  }

 private:
  int fd_;
  SimdPath path_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint8_t* pending_start_ = nullptr;  // the signature, before the first chunk is sent
};

// Which rows of a block are counted for its codes, by how small the block before was coded.
// Noise-like images keep their counts from block to block, and counting them costs a third of
// the coding time: every fourth or eighth row does, for files 0.8% larger. Rows of a few pixels
// all count.
std::size_t sample_rows_for(std::size_t row_size, std::size_t coded, std::size_t raw) {
  if (row_size < 4096 || raw == 0) return 1;
  if (coded * 100 > raw * 55) return 8;
  if (coded * 100 > raw * 40) return 4;
  if (coded * 100 > raw * 5) return 2;
  return 1;
}

void encode(int fd, const RgbaImage& image, SimdPath path,
            const std::function<void()>& between_blocks) {
  const std::size_t row_bytes = std::size_t{image.width} * kPixelBytes;
  const std::size_t row_size = row_bytes + 1;
  const std::size_t rows_per_block =
      std::clamp<std::size_t>(kBlockBytes / row_size, 1, image.height);
  const std::size_t block_bound = png::DeflateWriter::block_bound(rows_per_block * row_size);

  const auto block_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(
      kRowPadding + rows_per_block * row_size + kRowPadding);
  std::uint8_t* const block = block_buffer.get() + kRowPadding;
  std::memset(block + rows_per_block * row_size, 0, kRowPadding);
  const png::RowFilter filter(row_bytes, path);
  ChunkWriter out(fd, path, image, std::max(kChunkBytes, block_bound + 16));
  png::DeflateWriter deflate(path);
  deflate.set_output(out.data());
  deflate.write_bytes(kZlibHeader.data(), kZlibHeader.size());

  std::uint32_t adler = 1;
  std::size_t coded = 0;  // bytes of the block before, and what they were coded to
  std::size_t raw = 0;
  const std::uint8_t* pixels = image.pixels.data();
  for (std::size_t first = 0; first < image.height; first += rows_per_block) {
    const std::size_t rows = std::min<std::size_t>(rows_per_block, image.height - first);
    const std::size_t size = rows * row_size;
    // The byte before the block in the stream, which a run may repeat.
    const std::uint8_t before = first > 0 ? block[rows_per_block * row_size - 1] : 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint8_t* row = pixels + (first + r) * row_bytes;
      filter.filter(row, first + r > 0 ? row - row_bytes : nullptr, block + r * row_size);
    }
    block[-1] = first > 0 ? before : static_cast<std::uint8_t>(block[0] ^ 1);
    adler = png::adler32(path, adler, block, size);

    if (deflate.output() + block_bound > out.limit()) {
      out.send(deflate.output(), false);
      deflate.set_output(out.data());
    }
    const bool last = first + rows == image.height;
    const std::uint8_t* block_start = deflate.output();
    deflate.write_block(block, size, row_size, sample_rows_for(row_size, coded, raw), last);
    coded = static_cast<std::size_t>(deflate.output() - block_start);
    raw = size;
    if (between_blocks) between_blocks();
  }
  deflate.align();
  if (deflate.output() + 4 > out.limit()) {
    out.send(deflate.output(), false);
    deflate.set_output(out.data());
  }
  std::array<std::uint8_t, 4> trailer{};
  put_u32(trailer.data(), adler);
  deflate.write_bytes(trailer.data(), trailer.size());
  out.send(deflate.output(), true);
}

void check_image(const RgbaImage& image) {
  constexpr std::uint32_t kMaxDimension = std::numeric_limits<std::int32_t>::max();
  // Rows shorter than this keep every block and chunk within 32-bit sizes.
  constexpr std::size_t kMaxRowBytes = std::size_t{1} << 28;
  const bool sizes_fit =
      image.width > 0 && image.height > 0 && image.width <= kMaxDimension &&
      image.height <= kMaxDimension && std::size_t{image.width} * kPixelBytes <= kMaxRowBytes &&
      image.width <= std::numeric_limits<std::size_t>::max() / kPixelBytes / image.height;
  if (!sizes_fit || image.pixels.size() != std::size_t{image.width} * image.height * kPixelBytes) {
    throw PngWriteError(std::string(kInvalidImage) + ": " + std::to_string(image.width) + "x" +
                        std::to_string(image.height) + " pixels in " +
                        std::to_string(image.pixels.size()) + " bytes");
  }
}

}  // namespace

void write_png(int fd, const RgbaImage& image) { write_png(fd, image, png::fastest_simd_path()); }

void write_png(int fd, const RgbaImage& image, const std::function<void()>& between_blocks) {
  write_png(fd, image, png::fastest_simd_path(), between_blocks);
}

void write_png(int fd, const RgbaImage& image, png::SimdPath path,
               const std::function<void()>& between_blocks) {
  check_image(image);
  try {
    encode(fd, image, path, between_blocks);
  } catch (const std::bad_alloc&) {
    throw PngWriteError(describe_os_error(ENOMEM));
  }
}

}  // namespace qu4rn
