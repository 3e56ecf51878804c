// bench_png: write_png beside libpng at compression level 1 with all filters, on photo-like
// images of 1920x1080 and 3840x2160 written to files in /tmp.
#include <fcntl.h>
#include <png.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "capture/image.hpp"
#include "png/png_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// splitmix64: the same noise on every run.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
};

// Smooth gradients and soft shapes of a rendered scene, with a little sensor-like noise.
qu4rn::RgbaImage photo_like(std::uint32_t width, std::uint32_t height) {
  qu4rn::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  Random random{width * 7919u + height};
  const double scale = 1920.0 / width;
  std::uint8_t* pixel = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = x * scale;
      const double v = y * scale;
      const double sky = 0.5 + 0.5 * std::sin(u / 310.0 + std::cos(v / 170.0));
      const double hills = 0.5 + 0.5 * std::sin(u / 57.0 + v / 83.0) * std::cos(v / 41.0);
      const double light = std::exp(-((u - 1300) * (u - 1300) + (v - 300) * (v - 300)) / 90000.0);
      const std::uint64_t noise = random.next();
      const double channel[3] = {40 + 120 * sky + 90 * light, 30 + 100 * hills + 60 * sky,
                                 60 + 140 * (1 - hills) * sky + 40 * light};
      for (int c = 0; c < 3; ++c) {
        const double jitter = static_cast<double>((noise >> (16 * c)) & 7) - 3.5;
        *pixel++ = static_cast<std::uint8_t>(std::clamp(channel[c] + jitter, 0.0, 255.0));
      }
      *pixel++ = 255;
    }
  }
  return image;
}

[[noreturn]] void png_failed(png_structp, png_const_charp message) {
  std::cerr << "libpng: " << message << '\n';
  std::abort();
}

void write_with_libpng(const std::filesystem::path& path, const qu4rn::RgbaImage& image) {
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
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 4);
  }
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

void write_with_ours(const std::filesystem::path& path, const qu4rn::RgbaImage& image) {
  std::filesystem::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  try {
    qu4rn::write_png(fd, image);
  } catch (const std::exception& error) {
    std::cerr << "write_png: " << error.what() << '\n';
    std::exit(1);
  }
  if (::close(fd) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// The decoded file must be the image, or the figures mean nothing.
bool decodes_to(const std::filesystem::path& path, const qu4rn::RgbaImage& image) {
  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&decoded, path.c_str()) == 0) return false;
  decoded.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(decoded));
  if (png_image_finish_read(&decoded, nullptr, pixels.data(), 0, nullptr) == 0) return false;
  return decoded.width == image.width && decoded.height == image.height && pixels == image.pixels;
}

// Wall-clock time, and the processor time of all threads, which other load on the machine
// changes less.
struct Times {
  std::vector<double> wall;
  std::vector<double> cpu;
};

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Write>
void measure(Times& times, Write write) {
  const auto start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  write();
  times.cpu.push_back(process_cpu_seconds() - cpu_start);
  times.wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
}

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2] * 1000;
}

bool run(std::uint32_t width, std::uint32_t height, int rounds, int libpng_rounds) {
  const qu4rn::RgbaImage image = photo_like(width, height);
  const std::string stem = "/tmp/bench_png-" + std::to_string(getpid()) + "-" +
                           std::to_string(width) + "x" + std::to_string(height);
  const std::filesystem::path ours_path = stem + "-ours.png";
  const std::filesystem::path libpng_path = stem + "-libpng.png";

  // Interleaved, so that both see the same load on the machine.
  Times ours;
  Times libpng;
  for (int round = 0; round < rounds; ++round) {
    measure(ours, [&] { write_with_ours(ours_path, image); });
    if (round % (rounds / libpng_rounds) == 0 &&
        static_cast<int>(libpng.wall.size()) < libpng_rounds) {
      measure(libpng, [&] { write_with_libpng(libpng_path, image); });
    }
  }
  const bool identical = decodes_to(ours_path, image);
  const auto ours_size = std::filesystem::file_size(ours_path);
  const auto libpng_size = std::filesystem::file_size(libpng_path);
  std::filesystem::remove(ours_path);
  std::filesystem::remove(libpng_path);

  const double ours_ms = median_ms(ours.wall);
  const double libpng_ms = median_ms(libpng.wall);
  std::cout << std::fixed << width << "x" << height << " photo-like, medians of " << rounds
            << " and " << libpng.wall.size() << " rounds\n"
            << std::setprecision(1) << "  write_png           " << std::setw(7) << ours_ms
            << " ms (cpu " << std::setw(7) << median_ms(ours.cpu) << " ms)  " << ours_size
            << " bytes\n"
            << "  libpng level 1 all  " << std::setw(7) << libpng_ms << " ms (cpu " << std::setw(7)
            << median_ms(libpng.cpu) << " ms)  " << libpng_size << " bytes\n"
            << std::setprecision(2) << "  write_png is " << libpng_ms / ours_ms
            << "x as fast, size ratio " << std::setprecision(3)
            << static_cast<double>(ours_size) / static_cast<double>(libpng_size)
            << ", decoded pixels " << (identical ? "identical" : "DIFFERENT") << "\n";
  return identical;
}

}  // namespace

int main() {
  bool ok = run(1920, 1080, 41, 11);
  ok = run(3840, 2160, 21, 7) && ok;
  return ok ? 0 : 1;
}
