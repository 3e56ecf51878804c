// write_png: files read back with libpng and zlib on both instruction-set paths, the filter
// choice per row, the checksums and Huffman codes inside, write failures.
#include "png/png_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/unique_fd.hpp"
#include "png/png_checksum.hpp"
#include "png/png_deflate.hpp"
#include "png_file.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

using png::SimdPath;
using testing::TempDir;

constexpr SimdPath kPaths[] = {SimdPath::scalar, SimdPath::avx2};

const char* path_name(SimdPath path) { return path == SimdPath::avx2 ? "avx2" : "scalar"; }

// The AVX2 path runs only where the processor has it.
#define SKIP_UNLESS_AVAILABLE(path)                                             \
  if ((path) == SimdPath::avx2 && png::fastest_simd_path() != SimdPath::avx2) { \
    GTEST_SKIP() << "no AVX2 here";                                             \
  }

// splitmix64: the same pixels on every run.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 56); }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

RgbaImage blank(std::uint32_t width, std::uint32_t height) {
  return {width, height, PictureBytes(std::size_t{width} * height * 4)};
}

// Gradients with noise in every channel, alpha included, so that a swapped or dropped channel
// and a wrong row or strip order all show.
RgbaImage photo_like(std::uint32_t width, std::uint32_t height) {
  RgbaImage image = blank(width, height);
  Random random(std::uint64_t{width} * 65537 + height);
  std::uint8_t* pixel = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t noise = random.byte() & 15u;
      *pixel++ = static_cast<std::uint8_t>(x + noise);
      *pixel++ = static_cast<std::uint8_t>(y * 3 + noise);
      *pixel++ = static_cast<std::uint8_t>((x + y) / 4 + noise);
      *pixel++ = static_cast<std::uint8_t>(255 - (y & 63u) - noise);
    }
  }
  return image;
}

// Smooth in both directions with small integer steps: paeth and average rows, many ties.
RgbaImage rings(std::uint32_t width, std::uint32_t height) {
  RgbaImage image = blank(width, height);
  std::uint8_t* pixel = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t distance = (x - width / 2) * (x - width / 2) + y * y;
      *pixel++ = static_cast<std::uint8_t>(distance >> 6);
      *pixel++ = static_cast<std::uint8_t>(distance >> 7);
      *pixel++ = static_cast<std::uint8_t>(x / 3 + y / 5);
      *pixel++ = 255;
    }
  }
  return image;
}

// Bytes of no pattern: every literal in use, long codes, no runs.
RgbaImage noise(std::uint32_t width, std::uint32_t height) {
  RgbaImage image = blank(width, height);
  Random random(std::uint64_t{width} * 31 + height);
  for (std::uint8_t& byte : image.pixels) byte = random.byte();
  return image;
}

// Flat stretches of every length from 1 pixel on, in changing colours: runs that start and end
// anywhere, cross rows and blocks, and reach past the longest match.
RgbaImage stripes(std::uint32_t width, std::uint32_t height) {
  RgbaImage image = blank(width, height);
  Random random(std::uint64_t{width} * 7 + height);
  std::size_t left = 0;
  std::uint8_t colour[4] = {};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    if (left == 0) {
      left = (random.byte() % 4 == 0) ? std::size_t{random.byte()} * 7 : random.byte() % 9 + 1;
      for (std::uint8_t& channel : colour) channel = random.byte() % 4 == 0 ? random.byte() : 0;
    }
    std::memcpy(image.pixels.data() + i, colour, 4);
    --left;
  }
  return image;
}

RgbaImage one_colour(std::uint32_t width, std::uint32_t height) {
  RgbaImage image = blank(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    std::memcpy(image.pixels.data() + i, "\x20\x40\x80\xff", 4);
  }
  return image;
}

// The file write_png makes of image, as the caller opens it.
std::string encode(const RgbaImage& image, SimdPath path,
                   const std::function<void()>& between_blocks = {}) {
  TempDir dir;
  const auto path_on_disk = dir / "shot.png";
  UniqueFd fd(::open(path_on_disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  EXPECT_TRUE(fd);
  write_png(fd.get(), image, path, between_blocks);
  EXPECT_EQ(fd.close_checked(), 0);
  return testing::read_file(path_on_disk);
}

struct Chunk {
  std::string type;
  std::string data;
  bool crc_ok = false;
};

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The chunks after the signature, or an empty list when the file does not parse.
std::vector<Chunk> chunks_of(const std::string& file) {
  std::vector<Chunk> chunks;
  if (file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {};
  for (std::size_t at = 8; at < file.size();) {
    if (file.size() - at < 12) return {};
    const std::uint32_t length = big_endian(file, at);
    if (file.size() - at - 12 < length) return {};
    Chunk chunk{file.substr(at + 4, 4), file.substr(at + 8, length)};
    const std::string checked = chunk.type + chunk.data;
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(checked.data()), static_cast<uInt>(checked.size()));
    chunk.crc_ok = crc == big_endian(file, at + 8 + length);
    chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  return chunks;
}

// The filtered rows inside the IDAT chunks: one zlib stream, adler32 checked, nothing after it.
std::string inflate_idat(const std::vector<Chunk>& chunks, std::size_t expected_size) {
  std::string stream;
  for (const Chunk& chunk : chunks) {
    if (chunk.type == "IDAT") stream += chunk.data;
  }
  std::string inflated(expected_size + 1, '\0');
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(inflated.data());
  z.avail_out = static_cast<uInt>(inflated.size());
  const int status = inflate(&z, Z_FINISH);
  EXPECT_EQ(status, Z_STREAM_END) << (z.msg != nullptr ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the zlib stream";
  inflated.resize(z.total_out);
  inflateEnd(&z);
  return inflated;
}

std::vector<int> filter_types(const std::string& filtered, std::uint32_t width) {
  std::vector<int> types;
  for (std::size_t at = 0; at < filtered.size(); at += std::size_t{width} * 4 + 1) {
    types.push_back(static_cast<std::uint8_t>(filtered[at]));
  }
  return types;
}

struct RoundTrip {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  std::function<RgbaImage(std::uint32_t, std::uint32_t)> make;
};

void PrintTo(const RoundTrip& param, std::ostream* out) { *out << param.name; }

class PngRoundTrip : public ::testing::TestWithParam<std::tuple<SimdPath, RoundTrip>> {};

// Sizes chosen around the encoder's seams: widths that fill no vector register or only a part of
// the last one, one row or one column, rows of the widest screens, rows longer than a block,
// many blocks and chunks; contents from no pattern at all to one colour.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PngRoundTrip,
    ::testing::Combine(::testing::ValuesIn(kPaths),
                       ::testing::Values(RoundTrip{"one_pixel", 1, 1, photo_like},
                                         RoundTrip{"one_pixel_noise", 1, 1, noise},
                                         RoundTrip{"width_3", 3, 7, photo_like},
                                         RoundTrip{"width_9", 9, 40, stripes},
                                         RoundTrip{"width_17", 17, 33, photo_like},
                                         RoundTrip{"width_1001", 1001, 250, photo_like},
                                         RoundTrip{"width_1001_rings", 1001, 250, rings},
                                         RoundTrip{"tall_thin", 1, 300000, photo_like},
                                         RoundTrip{"wide_flat", 300001, 2, photo_like},
                                         RoundTrip{"width_16384", 16384, 40, photo_like},
                                         RoundTrip{"width_16384_stripes", 16384, 40, stripes},
                                         RoundTrip{"width_16383_noise", 16383, 20, noise},
                                         RoundTrip{"uhd_photo", 3840, 2160, photo_like},
                                         RoundTrip{"uhd_rings", 3840, 2160, rings},
                                         RoundTrip{"uhd_stripes", 3840, 2160, stripes},
                                         RoundTrip{"uhd_noise", 3840, 2160, noise},
                                         RoundTrip{"uhd_one_colour", 3840, 2160, one_colour})),
    [](const auto& test) {
      return std::string(path_name(std::get<0>(test.param))) + "_" + std::get<1>(test.param).name;
    });

TEST_P(PngRoundTrip, DecodesToTheSamePixelsInAPlainPng) {
  const auto& [path, param] = GetParam();
  SKIP_UNLESS_AVAILABLE(path);
  const RgbaImage image = param.make(param.width, param.height);
  const std::string file = encode(image, path);

  // libpng checks every chunk CRC and the zlib stream on the way.
  const RgbaImage decoded = testing::decode_png(file);
  EXPECT_EQ(decoded.width, image.width);
  EXPECT_EQ(decoded.height, image.height);
  EXPECT_TRUE(decoded.pixels == image.pixels) << "decoded pixels differ";

  const std::vector<Chunk> chunks = chunks_of(file);
  ASSERT_GE(chunks.size(), 3u) << "no PNG signature or a truncated chunk";
  std::string layout;
  for (const Chunk& chunk : chunks) {
    if (layout.empty() || layout.substr(layout.size() - 4) != chunk.type) layout += chunk.type;
    EXPECT_TRUE(chunk.crc_ok) << chunk.type;
  }
  EXPECT_EQ(layout, "IHDRIDATIEND") << "chunk types in order, repeats folded";

  std::string header(8, '\0');
  for (int i = 0; i < 4; ++i) {
    header[static_cast<std::size_t>(i)] = static_cast<char>(image.width >> (24 - 8 * i));
    header[static_cast<std::size_t>(i + 4)] = static_cast<char>(image.height >> (24 - 8 * i));
  }
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, filter 0, no interlace
  EXPECT_EQ(chunks.front().data, header);
  EXPECT_EQ(chunks.back().data, "");

  const std::size_t filtered_size = std::size_t{image.height} * (std::size_t{image.width} * 4 + 1);
  const std::string filtered = inflate_idat(chunks, filtered_size);
  EXPECT_EQ(filtered.size(), filtered_size);
  for (const int type : filter_types(filtered, image.width)) ASSERT_LE(type, 4);
}

class PngFilterChoice : public ::testing::TestWithParam<SimdPath> {};

INSTANTIATE_TEST_SUITE_P(Paths, PngFilterChoice, ::testing::ValuesIn(kPaths),
                         [](const auto& test) { return std::string(path_name(test.param)); });

// Rows made so that one filter turns them into zeros (or nearly) and the others do not; wide
// enough for the vector loops.
TEST_P(PngFilterChoice, EachRowGetsTheFilterThatMakesItSmallest) {
  SKIP_UNLESS_AVAILABLE(GetParam());
  constexpr std::uint32_t kWidth = 77;
  constexpr std::size_t kRowBytes = kWidth * 4;
  RgbaImage image = blank(kWidth, 7);
  Random random(7);
  const auto row = [&](std::size_t y) { return image.pixels.data() + y * kRowBytes; };
  const auto paeth = [](int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  const auto fill = [&](std::size_t y, const std::function<int(int a, int b, int c, int i)>& f) {
    for (std::size_t i = 0; i < kRowBytes; ++i) {
      const int a = i >= 4 ? row(y)[i - 4] : 0;
      const int b = y > 0 ? row(y - 1)[i] : 0;
      const int c = y > 0 && i >= 4 ? row(y - 1)[i - 4] : 0;
      row(y)[i] = static_cast<std::uint8_t>(f(a, b, c, static_cast<int>(i)));
    }
  };
  fill(0, [](int, int, int, int i) { return (i / 4) % 2; });        // small values: none
  fill(1, [](int, int, int, int i) { return 100 + 7 * (i / 4); });  // a ramp: sub
  fill(2, [&](int, int b, int, int) { return b; });                 // the row above: up
  fill(3, [&](int, int, int, int) { return random.byte(); });       // noise
  fill(4, [](int a, int b, int, int) { return (a + b) / 2; });      // average
  fill(5, [&](int, int, int, int) { return random.byte(); });       // noise
  // paeth after a noisy first pixel: from a copy of the row above it would go on copying it
  fill(6, [&](int a, int b, int c, int i) { return i < 4 ? random.byte() : paeth(a, b, c); });

  const std::string file = encode(image, GetParam());
  const std::vector<int> types =
      filter_types(inflate_idat(chunks_of(file), 7 * (kRowBytes + 1)), kWidth);
  ASSERT_EQ(types.size(), 7u);
  EXPECT_EQ(types[0], 0) << "none";
  EXPECT_EQ(types[1], 1) << "sub";
  EXPECT_EQ(types[2], 2) << "up";
  EXPECT_EQ(types[4], 3) << "average";
  EXPECT_EQ(types[6], 4) << "paeth";
  EXPECT_TRUE(testing::decode_png(file).pixels == image.pixels);
}

class PngChecksums : public ::testing::TestWithParam<SimdPath> {};

INSTANTIATE_TEST_SUITE_P(Paths, PngChecksums, ::testing::ValuesIn(kPaths),
                         [](const auto& test) { return std::string(path_name(test.param)); });

// Against zlib, from every start alignment, over the lengths around each loop's step and tail.
TEST_P(PngChecksums, CrcAndAdlerMatchZlib) {
  SKIP_UNLESS_AVAILABLE(GetParam());
  std::vector<std::uint8_t> data(100000);
  Random random(3);
  for (std::uint8_t& byte : data) byte = random.byte();
  // Long stretches of 255 push the Adler-32 sums to their largest before each reduction.
  std::fill(data.begin() + 50000, data.end(), std::uint8_t{255});
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 300; ++size) sizes.push_back(size);
  for (const std::size_t size : {5551u, 5552u, 5553u, 11104u, 49999u}) sizes.push_back(size);
  for (const std::size_t offset :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{50001}}) {
    for (const std::size_t size : sizes) {
      const std::uint8_t* at = data.data() + offset;
      const auto z_size = static_cast<uInt>(size);
      EXPECT_EQ(png::crc32(GetParam(), 0x1234567u, at, size), ::crc32(0x1234567u, at, z_size))
          << "offset " << offset << ", size " << size;
      EXPECT_EQ(png::adler32(GetParam(), 0xfff0fff0u, at, size), ::adler32(0xfff0fff0u, at, z_size))
          << "offset " << offset << ", size " << size;
    }
  }
}

// Counts in a Fibonacci series make a Huffman tree as deep as there are symbols: the lengths must
// be cut to the limit and still form a complete prefix code.
// A save that yields rests between blocks of rows: once per block, and the file is the same.
TEST(PngBetweenBlocks, RunsAfterEveryBlockAndChangesNothingOfTheFile) {
  // 4,000 bytes a row: 65 rows to a block of 256 KiB, 4 blocks and a part.
  const RgbaImage image = noise(1000, 300);
  const SimdPath path = png::fastest_simd_path();
  int calls = 0;
  EXPECT_EQ(encode(image, path, [&] { ++calls; }), encode(image, path));
  EXPECT_EQ(calls, 5);
}

TEST(PngHuffman, LengthsStayWithinTheLimitAndFillTheCode) {
  struct Case {
    std::vector<std::uint32_t> freq;
    unsigned max_bits;
  };
  std::vector<std::uint32_t> fibonacci = {1, 1};
  while (fibonacci.size() < 40) fibonacci.push_back(fibonacci.end()[-1] + fibonacci.end()[-2]);
  std::vector<std::uint32_t> literals(png::kLitLenSymbols, 1);
  std::copy(fibonacci.begin(), fibonacci.end(), literals.begin() + 100);
  std::vector<std::uint32_t> sparse(png::kLitLenSymbols, 0);
  sparse[0] = 1000000;
  sparse[285] = 1;
  sparse[256] = 1;
  const Case cases[] = {{literals, 14},
                        {std::vector<std::uint32_t>(fibonacci.begin(), fibonacci.begin() + 19), 7},
                        {sparse, 14},
                        {{0, 0, 5, 0}, 7},
                        {{0, 0, 0, 0}, 7}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> lengths(c.freq.size(), 99);
    png::huffman_code_lengths(c.freq.data(), c.freq.size(), c.max_bits, lengths.data());
    double kraft = 0;
    std::size_t codes = 0;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      EXPECT_LE(lengths[s], c.max_bits);
      if (c.freq[s] != 0) {
        EXPECT_GT(lengths[s], 0) << "symbol " << s << " in use but without code";
      }
      if (lengths[s] != 0) {
        kraft += std::ldexp(1.0, -lengths[s]);
        ++codes;
      }
    }
    EXPECT_EQ(kraft, 1.0) << "an incomplete or oversubscribed code";
    EXPECT_GE(codes, 2u);
  }
}

// A limit on file size makes the write fail part-way, after whole buffers reached the file.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

struct WriteFailure {
  const char* name;
  std::function<UniqueFd(const TempDir&)> open;
  rlim_t file_size_limit;
  const char* message;
};

void PrintTo(const WriteFailure& param, std::ostream* out) { *out << param.name; }

class PngWriteFailure : public ::testing::TestWithParam<WriteFailure> {};

INSTANTIATE_TEST_SUITE_P(
    Kinds, PngWriteFailure,
    ::testing::Values(
        WriteFailure{"full_disk",
                     [](const TempDir&) { return UniqueFd(::open("/dev/full", O_WRONLY)); },
                     RLIM_INFINITY, "No space left on device (os error 28, StorageFull)"},
        WriteFailure{"file_too_large",
                     [](const TempDir& dir) {
                       return UniqueFd(
                           ::open((dir / "shot.png").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
                     },
                     50000, "File too large (os error 27, FileTooLarge)"},
        WriteFailure{"read_only_descriptor",
                     [](const TempDir& dir) {
                       testing::write_file(dir / "shot.png", "");
                       return UniqueFd(::open((dir / "shot.png").c_str(), O_RDONLY));
                     },
                     RLIM_INFINITY, "Bad file descriptor (os error 9, Uncategorized)"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_P(PngWriteFailure, ThrowsWithTheSystemError) {
  TempDir dir;
  const UniqueFd fd = GetParam().open(dir);
  ASSERT_TRUE(fd);
  const RgbaImage image = photo_like(640, 480);
  std::optional<FileSizeLimit> limit;
  if (GetParam().file_size_limit != RLIM_INFINITY) limit.emplace(GetParam().file_size_limit);
  try {
    write_png(fd.get(), image);
    FAIL() << "write_png did not throw";
  } catch (const PngWriteError& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

TEST(PngWriteFailure, RefusesAnImageWithoutPixelsOrWithTheWrongBufferAndWritesNothing) {
  struct Case {
    RgbaImage image;
    const char* message;
  };
  const Case cases[] = {
      {blank(0, 0), "invalid image: 0x0 pixels in 0 bytes"},
      {blank(5, 0), "invalid image: 5x0 pixels in 0 bytes"},
      {RgbaImage{2, 2, PictureBytes(15)}, "invalid image: 2x2 pixels in 15 bytes"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    UniqueFd fd(::open((dir / "shot.png").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    try {
      write_png(fd.get(), c.image);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const PngWriteError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(testing::read_file(dir / "shot.png"), "");
  }
}

}  // namespace
}  // namespace qu4rn
