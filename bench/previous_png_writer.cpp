// The PNG writer before our own encoder (our filter + zlib level 1 Z_RLE, strips deflated on every
// core), kept in the bench as the yardstick for file sizes.
#include "previous_png_writer.hpp"

#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/failure.hpp"
#include "previous_png_filter.hpp"

namespace qu4rn::previous {
namespace {

constexpr std::size_t kWriteBufferBytes = 8192;
constexpr std::size_t kPixelBytes = 4;

// Level 1 with run-length matches only. Measured on 4K images (noisy photo, smooth render, drawn
// art, text screen): Z_RLE was within a few percent of the fastest on each and the smallest but for
// text; the default hash search took up to twice as long for files up to 20% larger, and Huffman
// coding alone made flat images three to five times larger.
constexpr int kDeflateLevel = 1;
constexpr int kDeflateStrategy = Z_RLE;
constexpr int kDeflateMemLevel = 8;
constexpr int kRawDeflateWindowBits = -15;

// Strips of about this many raw bytes are deflated apart: large enough that restarting the
// dictionary costs nothing measurable, small enough to keep every core busy to the end. An image
// of one strip is done on the calling thread alone.
constexpr std::size_t kStripBytes = std::size_t{1} << 20;
// Rows are handed to deflate in batches of about this size.
constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
// zlib counts in 32 bits: no more than this goes in or out in one call.
constexpr std::size_t kMaxDeflateCall = std::size_t{1} << 30;
// IDAT chunks stay well below the 2^31 - 1 bytes a chunk may hold.
constexpr std::size_t kMaxIdatBytes = std::size_t{1} << 30;

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// CMF: deflate with a 32 KiB window; FLG: the fastest level, check bits for a multiple of 31.
constexpr std::array<std::uint8_t, 2> kZlibHeader = {0x78, 0x01};
constexpr char kInvalidImage[] = "invalid image";
constexpr char kDeflateFailed[] = "deflate failed";

void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t crc_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  uLong value = crc;
  while (size > 0) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    value = crc32(value, data, piece);
    data += piece;
    size -= piece;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t chunk_crc_start(const char* type) {
  return crc_of(0, reinterpret_cast<const std::uint8_t*>(type), 4);
}

// Everything reaches the file through one buffer of kWriteBufferBytes.
class BufferedFd {
 public:
  explicit BufferedFd(int fd) : fd_(fd) {}

  void append(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const std::size_t room = std::min(size, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, data, room);
      used_ += room;
      data += room;
      size -= room;
      if (used_ == buffer_.size()) flush();
    }
  }

  void flush() {
    const std::uint8_t* data = buffer_.data();
    std::size_t left = used_;
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(describe_os_error(errno));
      }
      // A write that moves nothing would loop forever; nothing but a device fault does that.
      if (written == 0) throw std::runtime_error(describe_os_error(EIO));
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    used_ = 0;
  }

 private:
  int fd_;
  std::size_t used_ = 0;
  std::array<std::uint8_t, kWriteBufferBytes> buffer_;
};

void write_chunk(BufferedFd& out, const char* type, const std::uint8_t* data, std::size_t size,
                 std::uint32_t crc) {
  std::array<std::uint8_t, 8> head;
  put_u32(head.data(), static_cast<std::uint32_t>(size));
  std::memcpy(head.data() + 4, type, 4);
  std::array<std::uint8_t, 4> tail;
  put_u32(tail.data(), crc);
  out.append(head.data(), head.size());
  out.append(data, size);
  out.append(tail.data(), tail.size());
}

void write_chunk(BufferedFd& out, const char* type, const std::uint8_t* data, std::size_t size) {
  write_chunk(out, type, data, size, crc_of(chunk_crc_start(type), data, size));
}

// One horizontal band of the image and its deflated form: the first strip's output starts with
// the zlib header, every other ends with a full flush, the last ends the deflate stream.
struct Strip {
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
  uLong adler = 1;  // of the filtered bytes, combined into the stream's trailer
  // CRCs of the IDAT chunks this strip is cut into, each of at most kMaxIdatBytes
  std::vector<std::uint32_t> chunk_crcs;

  void reserve(std::size_t wanted) {
    if (wanted <= capacity) return;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = wanted;
  }
};

// A deflate stream with its filter and batch buffer, reused for every strip one thread does.
class StripDeflater {
 public:
  StripDeflater(const RgbaImage& image, std::size_t row_bytes, std::size_t batch_rows)
      : image_(image), row_bytes_(row_bytes), filter_(row_bytes), batch_rows_(batch_rows) {
    batch_ = std::make_unique_for_overwrite<std::uint8_t[]>(batch_rows * (row_bytes + 1));
    const int status = deflateInit2(&stream_, kDeflateLevel, Z_DEFLATED, kRawDeflateWindowBits,
                                    kDeflateMemLevel, kDeflateStrategy);
    if (status != Z_OK) fail(status);
  }
  ~StripDeflater() { deflateEnd(&stream_); }
  StripDeflater(const StripDeflater&) = delete;
  StripDeflater& operator=(const StripDeflater&) = delete;

  void deflate_strip(Strip& strip, bool first, bool last) {
    if (deflateReset(&stream_) != Z_OK) fail(Z_STREAM_ERROR);
    const std::size_t raw_bytes = strip.rows * (row_bytes_ + 1);
    // Room for the whole strip at once; the header, flush marker and trailer besides.
    strip.reserve(deflateBound(&stream_, static_cast<uLong>(raw_bytes)) + 32);
    if (first) {
      std::memcpy(strip.data.get(), kZlibHeader.data(), kZlibHeader.size());
      strip.size = kZlibHeader.size();
    }
    const std::uint8_t* pixels = image_.pixels.data();
    std::uint32_t row = strip.first_row;
    const std::uint32_t end = strip.first_row + strip.rows;
    while (row < end) {
      const std::uint32_t batch_end =
          static_cast<std::uint32_t>(std::min<std::size_t>(end, row + batch_rows_));
      std::uint8_t* out = batch_.get();
      for (; row < batch_end; ++row) {
        const std::uint8_t* current = pixels + row * row_bytes_;
        filter_.filter(current, row > 0 ? current - row_bytes_ : nullptr, out);
        out += row_bytes_ + 1;
      }
      const auto batch_size = static_cast<std::size_t>(out - batch_.get());
      strip.adler = adler32_z(strip.adler, batch_.get(), batch_size);
      const int flush = row < end ? Z_NO_FLUSH : (last ? Z_FINISH : Z_FULL_FLUSH);
      deflate_batch(strip, batch_.get(), batch_size, flush);
    }
    const std::uint32_t crc_start = chunk_crc_start("IDAT");
    for (std::size_t offset = 0; offset < strip.size; offset += kMaxIdatBytes) {
      const std::size_t size = std::min(kMaxIdatBytes, strip.size - offset);
      strip.chunk_crcs.push_back(crc_of(crc_start, strip.data.get() + offset, size));
    }
  }

 private:
  [[noreturn]] void fail(int status) {
    if (status == Z_MEM_ERROR) throw std::runtime_error(describe_os_error(ENOMEM));
    std::string description(kDeflateFailed);
    description.append(": ").append(stream_.msg != nullptr ? stream_.msg : zError(status));
    throw std::runtime_error(description);
  }

  // Hands size bytes to deflate, in pieces that fit its counters, and flushes after the last.
  void deflate_batch(Strip& strip, std::uint8_t* data, std::size_t size, int flush) {
    stream_.next_in = data;
    for (;;) {
      const std::size_t piece = std::min<std::size_t>(size, kMaxDeflateCall);
      size -= piece;
      stream_.avail_in = static_cast<uInt>(piece);
      const int mode = size > 0 ? Z_NO_FLUSH : flush;
      int status = Z_OK;
      do {
        if (strip.size == strip.capacity) strip.reserve(2 * strip.capacity);
        const std::size_t room = std::min(strip.capacity - strip.size, kMaxDeflateCall);
        stream_.next_out = strip.data.get() + strip.size;
        stream_.avail_out = static_cast<uInt>(room);
        status = deflate(&stream_, mode);
        strip.size += room - stream_.avail_out;
        if (status == Z_STREAM_ERROR) fail(status);
        // Done when all input is taken and output room is left over, or the stream has ended.
      } while (mode == Z_FINISH ? status != Z_STREAM_END
                                : stream_.avail_out == 0 || stream_.avail_in != 0);
      if (size == 0) return;
    }
  }

  const RgbaImage& image_;
  std::size_t row_bytes_;
  RowFilter filter_;
  std::size_t batch_rows_;
  std::unique_ptr<std::uint8_t[]> batch_;
  z_stream stream_{};
};

std::size_t available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Deflates every strip, on this thread and on up to one helper per further core.
void deflate_strips(const RgbaImage& image, std::size_t row_bytes, std::vector<Strip>& strips) {
  const std::size_t batch_rows = std::max<std::size_t>(1, kBatchBytes / (row_bytes + 1));
  const std::size_t workers = std::min(strips.size(), available_cores());
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(workers);
  const auto work = [&](std::size_t worker) {
    try {
      StripDeflater deflater(image, row_bytes, batch_rows);
      for (std::size_t i; (i = next.fetch_add(1)) < strips.size();) {
        deflater.deflate_strip(strips[i], i == 0, i + 1 == strips.size());
      }
    } catch (...) {
      errors[worker] = std::current_exception();
      next = strips.size();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t worker = 1; worker < workers; ++worker) {
      try {
        helpers.emplace_back(work, worker);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones there take the remaining strips
      }
    }
    work(0);
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

std::vector<Strip> cut_into_strips(std::uint32_t height, std::size_t row_bytes) {
  const std::size_t rows_per_strip = std::max<std::size_t>(1, kStripBytes / (row_bytes + 1));
  std::vector<Strip> strips((height + rows_per_strip - 1) / rows_per_strip);
  std::uint32_t row = 0;
  for (auto& strip : strips) {
    strip.first_row = row;
    strip.rows = static_cast<std::uint32_t>(std::min<std::size_t>(rows_per_strip, height - row));
    row += strip.rows;
  }
  return strips;
}

void check_image(const RgbaImage& image) {
  constexpr std::uint32_t kMaxDimension = std::numeric_limits<std::int32_t>::max();
  const bool sizes_fit =
      image.width > 0 && image.height > 0 && image.width <= kMaxDimension &&
      image.height <= kMaxDimension &&
      image.width <= std::numeric_limits<std::size_t>::max() / kPixelBytes / image.height;
  if (!sizes_fit || image.pixels.size() != std::size_t{image.width} * image.height * kPixelBytes) {
    throw std::runtime_error(std::string(kInvalidImage) + ": " + std::to_string(image.width) + "x" +
                             std::to_string(image.height) + " pixels in " +
                             std::to_string(image.pixels.size()) + " bytes");
  }
}

}  // namespace

void write_png(int fd, const RgbaImage& image) {
  check_image(image);
  const std::size_t row_bytes = std::size_t{image.width} * kPixelBytes;
  std::vector<Strip> strips = cut_into_strips(image.height, row_bytes);
  deflate_strips(image, row_bytes, strips);

  uLong adler = strips.front().adler;
  for (std::size_t i = 1; i < strips.size(); ++i) {
    const auto length = static_cast<z_off_t>(strips[i].rows * (row_bytes + 1));
    adler = adler32_combine(adler, strips[i].adler, length);
  }
  Strip& last = strips.back();
  last.reserve(last.size + 4);
  const std::size_t last_chunk_start = (last.chunk_crcs.size() - 1) * kMaxIdatBytes;
  put_u32(last.data.get() + last.size, static_cast<std::uint32_t>(adler));
  last.chunk_crcs.back() = crc_of(last.chunk_crcs.back(), last.data.get() + last.size, 4);
  last.size += 4;

  BufferedFd out(fd);
  out.append(kSignature.data(), kSignature.size());
  std::array<std::uint8_t, 13> header{};
  put_u32(header.data(), image.width);
  put_u32(header.data() + 4, image.height);
  header[8] = 8;  // bits per channel
  header[9] = 6;  // truecolour with alpha; compression, filter and interlace methods all 0
  write_chunk(out, "IHDR", header.data(), header.size());
  for (const Strip& strip : strips) {
    for (std::size_t chunk = 0; chunk < strip.chunk_crcs.size(); ++chunk) {
      const std::size_t offset = chunk * kMaxIdatBytes;
      const std::size_t size = &strip == &last && chunk + 1 == strip.chunk_crcs.size()
                                   ? strip.size - last_chunk_start
                                   : std::min(kMaxIdatBytes, strip.size - offset);
      write_chunk(out, "IDAT", strip.data.get() + offset, size, strip.chunk_crcs[chunk]);
    }
  }
  write_chunk(out, "IEND", nullptr, 0);
  out.flush();
}

}  // namespace qu4rn::previous
