// bench_png: write_png against libpng at compression level 1 with all filters and against the
// previous writer (our filter + zlib level 1 Z_RLE), on three kinds of 4K screen: photo-like,
// game and desktop. CPU and wall time per file, file sizes, and the encoder's goals.
#include <fcntl.h>
#include <png.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/rgba_image.hpp"
#include "png/png_simd.hpp"
#include "png/png_writer.hpp"
#include "png_file.hpp"
#include "previous_png_writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The photo-like image is made rather than stored (45 MB), once per build folder.
constexpr const char* kMakePhotoLike =
    "convert-im6.q16 -size 3840x2160 -seed 7 plasma:fractal -attenuate 0.4 +noise Gaussian ";

struct Goal {
  double cpu_ms;      // at most this much CPU for our file, 0 for no goal
  double size_ratio;  // our file at most this many times the previous writer's
};

// One picture to measure: the name heads its table, and the goal is judged on the first encoder's
// file.
struct Sample {
  const char* name;
  fs::path path;
  Goal goal;
};

// libpng does not allow its error handler to return; aborting here spares the caller a setjmp.
[[noreturn]] void png_failed(png_structp, png_const_charp message) {
  std::cerr << "libpng: " << message << '\n';
  std::abort();
}

// Opens its own stdio stream rather than going through write_to_file, since png_init_io wants a
// FILE*. Failures to open or close end the process.
void write_with_libpng(const fs::path& path, const qu4rn::RgbaImage& image) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  // png_write_image takes an array of non-const row pointers, hence the cast. Rows lie width * 4
  // bytes apart without padding, and y is widened first so that the offset is not computed in 32
  // bits.
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 4);
  }
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only at fclose, so a full disk can first show up here.
  if (std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// Hands write a descriptor for a new, empty file and closes it afterwards, so write must leave it
// open. A leftover file is removed first because O_EXCL refuses an existing one; removing a
// missing file is no error.
void write_to_file(const fs::path& path, const std::function<void(int)>& write) {
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  try {
    write(fd);
  } catch (const std::exception& error) {
    std::cerr << path.filename().string() << ": " << error.what() << '\n';
    std::exit(1);
  }
  if (::close(fd) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// The decoded file must be the image, or the figures mean nothing.
bool decodes_to(const fs::path& path, const qu4rn::RgbaImage& image) {
  const auto decoded = qu4rn::testing::try_read_png(path);
  return decoded && decoded->width == image.width && decoded->height == image.height &&
         decoded->pixels == image.pixels;
}

// Counts the CPU time of all threads of the process, so an encoder that spreads its work over
// cores is charged for the whole of it, even where its wall time is short.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Takes seconds, gives milliseconds. The vector is a copy, so sorting leaves the caller's samples
// in order. It must not be empty; with 15 values the result is the one at index 7, and an even
// count gives the upper of the middle two.
double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2] * 1000;
}

// An encoder with its results: wall and cpu gain one entry in seconds per round run, while bytes
// and identical come from the first round alone.
struct Encoder {
  const char* name;
  int rounds;
  std::function<void(const fs::path&, const qu4rn::RgbaImage&)> write;
  std::vector<double> wall{};
  std::vector<double> cpu{};
  std::uintmax_t bytes = 0;
  bool identical = false;
};

// The order and names matter to run: it takes the first entry as our writer and as the one with
// the most rounds, and finds the baseline by a name starting with "previous".
std::vector<Encoder> encoders() {
  const auto ours = [](qu4rn::png::SimdPath path) {
    // The returned closure outlives this call, so it holds path by value. The inner one may
    // capture by reference because write_to_file calls it before returning.
    return [path](const fs::path& file, const qu4rn::RgbaImage& image) {
      write_to_file(file, [&](int fd) { qu4rn::write_png(fd, image, path); });
    };
  };
  std::vector<Encoder> list;
  list.push_back({"write_png", 15, ours(qu4rn::png::fastest_simd_path())});
  // Where the fastest path is already scalar, this entry would only measure the same code twice.
  if (qu4rn::png::fastest_simd_path() != qu4rn::png::SimdPath::scalar) {
    list.push_back({"write_png, scalar path", 5, ours(qu4rn::png::SimdPath::scalar)});
  }
  list.push_back(
      {"previous writer (zlib Z_RLE)", 5, [](const fs::path& file, const qu4rn::RgbaImage& image) {
         write_to_file(file, [&](int fd) { qu4rn::previous::write_png(fd, image); });
       }});
  list.push_back({"libpng level 1, all filters", 3, write_with_libpng});
  return list;
}

// Runs every encoder on the image, interleaved so that all see the same load on the machine;
// prints the table and returns whether every file decodes to the image and the goals are met.
bool run(const Sample& sample, const qu4rn::RgbaImage& image, bool& goals_met) {
  std::vector<Encoder> list = encoders();
  const fs::path stem = fs::temp_directory_path() / ("bench_png-" + std::to_string(::getpid()));
  const int most_rounds = list.front().rounds;
  for (int round = 0; round < most_rounds; ++round) {
    for (std::size_t e = 0; e < list.size(); ++e) {
      Encoder& encoder = list[e];
      // Spreads the fewer rounds over the whole run: with 15 at most, an encoder of 5 runs in
      // rounds 0, 3, 6, 9 and 12, and one of 3 in rounds 0, 5 and 10. The second test caps counts
      // that do not divide evenly: 4 would also give a step of 3 and so a fifth turn. No encoder
      // may have more rounds than the first, or the step becomes zero.
      if (round % (most_rounds / encoder.rounds) != 0 ||
          static_cast<int>(encoder.cpu.size()) >= encoder.rounds) {
        continue;
      }
      const fs::path file = stem.string() + "-" + std::to_string(e) + ".png";
      const auto start = Clock::now();
      const double cpu_start = process_cpu_seconds();
      encoder.write(file, image);
      encoder.cpu.push_back(process_cpu_seconds() - cpu_start);
      encoder.wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      // Size and pixels are checked once per encoder, after both clocks were read, so decoding is
      // not in the figures.
      if (encoder.cpu.size() == 1) {
        encoder.bytes = fs::file_size(file);
        encoder.identical = decodes_to(file, image);
      }
      fs::remove(file);
    }
  }

  const Encoder& ours = list.front();
  const auto previous = std::find_if(list.begin(), list.end(), [](const Encoder& encoder) {
    return std::string(encoder.name).starts_with("previous");
  });
  // Both baselines are divisors for the ratio columns, so the previous writer's own row shows
  // 1.000 in each.
  const double previous_cpu = median_ms(previous->cpu);
  const auto previous_bytes = static_cast<double>(previous->bytes);
  std::cout << sample.name << " (" << image.width << "x" << image.height << ", "
            << sample.path.filename().string() << "), medians\n"
            << "  encoder                         cpu ms   wall ms        bytes  size/prev  "
               "cpu/prev  decodes\n";
  bool identical = true;
  for (const Encoder& encoder : list) {
    const double cpu = median_ms(encoder.cpu);
    std::cout << "  " << std::left << std::setw(30) << encoder.name << std::right << std::fixed
              << std::setprecision(1) << std::setw(8) << cpu << std::setw(10)
              << median_ms(encoder.wall) << std::setw(13) << encoder.bytes << std::setprecision(3)
              << std::setw(11) << static_cast<double>(encoder.bytes) / previous_bytes
              << std::setw(10) << cpu / previous_cpu << "  "
              << (encoder.identical ? "same pixels" : "DIFFERENT") << '\n';
    identical = identical && encoder.identical;
  }
  const double ours_cpu = median_ms(ours.cpu);
  const double ratio = static_cast<double>(ours.bytes) / previous_bytes;
  // A CPU goal of zero always passes, and the line printed below then leaves it out.
  const bool cpu_ok = sample.goal.cpu_ms == 0 || ours_cpu <= sample.goal.cpu_ms;
  const bool size_ok = ratio <= sample.goal.size_ratio;
  // std::fixed is still in force from the table, so precision 0 prints whole numbers: a ratio of
  // 1.03 shows as +3%.
  std::cout << std::setprecision(0) << "  goal: size at most +"
            << (sample.goal.size_ratio - 1) * 100
            << "% of the previous writer's: " << (size_ok ? "met" : "NOT MET");
  if (sample.goal.cpu_ms > 0) {
    std::cout << "; at most " << sample.goal.cpu_ms
              << " ms of CPU: " << (cpu_ok ? "met" : "NOT MET");
  }
  std::cout << "\n\n";
  // Carries over from sample to sample: one missed goal keeps it false for the rest of the run.
  // Wrong pixels are reported apart from it, through the return value.
  goals_met = goals_met && cpu_ok && size_ok;
  return identical;
}

// The photo-like image, made in the build folder the first time; nothing if it cannot be made.
std::optional<fs::path> photo_like_image() {
  const fs::path path = fs::path(QU4RN_BENCH_CACHE_DIR) / "plasma-4k.png";
  if (fs::exists(path)) return path;
  // Made under another name and renamed when done, so an interrupted conversion is never taken for
  // the finished picture on a later run. The name still ends in .png, from which ImageMagick picks
  // the format.
  const fs::path partial = path.string() + ".part.png";
  const std::string command = std::string(kMakePhotoLike) + "'" + partial.string() + "'";
  if (std::system(command.c_str()) != 0 || !fs::exists(partial)) return std::nullopt;
  fs::rename(partial, path);
  return path;
}

}  // namespace

// Exits with 1 only when some file decoded to other pixels. Missed goals are printed but leave the
// status at 0, and so do skipped samples.
int main() {
  // Beside the repository, or where QU4RN_TEST_IMAGES says (a worktree elsewhere, say).
  const char* images_override = std::getenv("QU4RN_TEST_IMAGES");
  // An override that is set but empty counts as not set.
  const fs::path images =
      images_override != nullptr && *images_override != '\0'
          ? fs::path(images_override)
          : fs::path(QU4RN_SOURCE_DIR) / ".." / "shared" / "testdata" / "images";
  std::vector<Sample> samples;
  if (const auto photo = photo_like_image()) {
    // At most 50 ms of CPU and a file at most 3% larger than the previous writer's; the two
    // samples below have no CPU goal and may be 10% larger.
    samples.push_back({"photo-like", *photo, {50, 1.03}});
  } else {
    std::cout << "photo-like: skipped, convert-im6.q16 (imagemagick) could not make it\n";
  }
  samples.push_back({"game", images / "game-4k.png", {0, 1.10}});
  samples.push_back({"desktop", images / "desktop-4k.png", {0, 1.10}});

  std::cout << "path of write_png: "
            << (qu4rn::png::fastest_simd_path() == qu4rn::png::SimdPath::avx2 ? "AVX2" : "scalar")
            << "; cpu = process CPU time (the previous writer uses every core)\n\n";
  bool identical = true;
  bool goals_met = true;
  for (const Sample& sample : samples) {
    const auto image = qu4rn::testing::try_read_png(sample.path);
    if (!image) {
      std::cout << sample.name << ": skipped, " << sample.path.lexically_normal().string()
                << " is missing or unreadable\n\n";
      continue;
    }
    // run stands before the && so that it is still called after an earlier sample has failed.
    identical = run(sample, *image, goals_met) && identical;
  }
  std::cout << "encoder goals: " << (goals_met ? "all met" : "NOT ALL MET") << '\n';
  return identical ? 0 : 1;
}
