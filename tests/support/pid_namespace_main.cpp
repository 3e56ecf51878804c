// Entry of the test programs that can make the companion run pkill -f Flight.exe. They run in a
// PID namespace of their own, so that pkill only ever sees the test's processes: a player's real
// dummy window, or another run of the suite, is never ended. The program re-runs itself under
// `unshare --pid --fork --mount-proc`; there, as process 1, it mounts a private /tmp (where the
// build, the sources and TMPDIR stay visible), starts the tests as process 2 and collects every
// orphan (Wine's services among them) until they end. When process 1 ends, the kernel ends
// whatever is left in the namespace. Built with QU4RN_PRIVATE_NETWORK, for the programs whose X
// servers must not meet others, the network namespace is private too.
#include <gtest/gtest.h>

#include "private_namespaces.hpp"

int main(int argc, char** argv) {
#ifdef QU4RN_PRIVATE_NETWORK
  qu4rn::testing::enter_private_namespaces(argc, argv, true);
#else
  qu4rn::testing::enter_private_namespaces(argc, argv, false);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
