// A stand-in for a running game: `fake_game process NAME` gives its own main thread the kernel
// name NAME, `fake_game thread NAME` gives it to a second thread only. Then it waits to be killed.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_game process|thread NAME\n");
    return 2;
  }
  const char* name = argv[2];
  if (std::strcmp(argv[1], "process") == 0) {
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    wait_forever();
  }
  std::thread game([name] {
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    wait_forever();
  });
  game.join();
}
