// A stand-in for a running game. `fake_game process NAME` runs a child process, `fake_game thread
// NAME` a second thread, that carries the kernel name NAME from its creation on: a task listed
// before a rename would keep its old name. Prints the pid to kill to end the game, then waits.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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
    // A new process takes the name of the thread that creates it.
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    const pid_t parent = ::getpid();
    const pid_t game = ::fork();
    if (game < 0) return 1;
    if (game == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      if (::getppid() != parent) ::_exit(1);
      wait_forever();
    }
    std::printf("%d\n", game);
    std::fflush(stdout);
    // Ends when the game is killed, after collecting it.
    ::waitpid(game, nullptr, 0);
    return 0;
  }
  // The main thread keeps its name; a helper thread takes NAME and creates the game thread,
  // which inherits it.
  std::thread helper([name] {
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    std::thread game(wait_forever);
    game.join();
  });
  std::printf("%d\n", ::getpid());
  std::fflush(stdout);
  helper.join();
}
