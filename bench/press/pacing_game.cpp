// pacing_game THREADS WORK_MS: a stand-in for a demanding game, run by bench_press as a process of
// its own (so that it can sit in a cgroup of its own). A frame starts at the next 16.7 ms tick, or
// at once when the last one ran late; each of THREADS threads then does WORK_MS of busy work (as
// measured on a free core) and the frame ends when all are done. WORK_MS of 16.7 or more holds
// every core. It runs until its standard input closes, then prints a line per frame: the frame's
// start (CLOCK_MONOTONIC, ns) and its time (start to next start, ms).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::microseconds(16667);

std::uint64_t busy(std::uint64_t units) {
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t i = 0; i < units; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Units of busy work for work_ms, from the quickest of a few trial runs.
std::uint64_t units_for(double work_ms) {
  constexpr std::uint64_t kTrial = 2'000'000;
  double best = 1e9;
  std::uint64_t sink = 0;
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    sink += busy(kTrial);
    best = std::min(best, ms_since(start));
  }
  if (sink == 42) std::puts("");
  return static_cast<std::uint64_t>(static_cast<double>(kTrial) * work_ms / best);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pacing_game THREADS WORK_MS\n");
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  const std::uint64_t units = units_for(std::atof(argv[2]));
  std::atomic<bool> stop{false};
  std::thread input([&stop] {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    stop = true;
  });

  struct Frame {
    Clock::time_point start;
    double ms;
  };
  std::vector<Frame> frames;
  frames.reserve(1 << 16);
  std::barrier start_line(threads);
  std::barrier finish_line(threads);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sink{0};
  std::vector<std::jthread> helpers;
  for (int i = 1; i < threads; ++i) {
    helpers.emplace_back([&] {
      for (;;) {
        start_line.arrive_and_wait();
        if (done) return;
        sink += busy(units);
        finish_line.arrive_and_wait();
      }
    });
  }
  auto next = Clock::now();
  Clock::time_point last{};
  while (!stop) {
    std::this_thread::sleep_until(next);
    const auto start = Clock::now();
    if (last != Clock::time_point{}) {
      frames.push_back({last, std::chrono::duration<double, std::milli>(start - last).count()});
    }
    last = start;
    start_line.arrive_and_wait();
    sink += busy(units);
    finish_line.arrive_and_wait();
    next += kPeriod;
    // A missed frame: the next one starts at once.
    if (next < Clock::now()) next = Clock::now();
  }
  done = true;
  start_line.arrive_and_wait();
  helpers.clear();
  input.join();
  for (const Frame& frame : frames) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(frame.start.time_since_epoch());
    std::printf("%lld %.3f\n", static_cast<long long>(ns.count()), frame.ms);
  }
  return sink == 42 ? 1 : 0;
}
