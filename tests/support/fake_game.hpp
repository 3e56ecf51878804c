// A real process standing in for a running game, for every test that needs one.
#pragma once

#include <sys/types.h>

#include <string>

namespace qu4rn::testing {

// A game named name from its creation on: a process (and its parent, which collects it), or a
// thread of a process whose main thread keeps another name. The constructor returns once the
// kernel shows the name; the destructor ends the game.
class FakeGame {
 public:
  enum class Kind { process, thread };

  explicit FakeGame(const std::string& name, Kind kind = Kind::process);
  ~FakeGame();
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;

  // Returns once every task of the game has ended and been collected.
  void stop();

 private:
  pid_t runner_ = -1;
  // The process to kill: the game process, or the process of the game thread.
  pid_t target_ = -1;
};

}  // namespace qu4rn::testing
