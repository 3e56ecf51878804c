// The slot between the detection thread and the screenshot pass: whole records only.
#include "config/active_game_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qu4rn {
namespace {

TEST(ActiveGameSlotTest, ReaderSeesWholeRecordsOnly) {
  ActiveGameSlot slot;
  int empty_seen = 0;
  EXPECT_FALSE(slot.copy_or([&] { ++empty_seen; }));
  EXPECT_EQ(empty_seen, 1);

  const GamesConfig a{"A", "1", "a.exe", "a"}, b{"B", "2", "b.exe", "b"};
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i)
      slot.replace(i % 3 == 2 ? std::nullopt : std::optional(i % 3 ? a : b));
    done = true;
  });
  while (!done) {
    const auto game = slot.copy_or([] {});
    if (game) {
      EXPECT_TRUE(*game == a || *game == b);
    }
  }
  writer.join();
}

}  // namespace
}  // namespace qu4rn
