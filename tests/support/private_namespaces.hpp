// Test support: a program re-run in PID and mount namespaces of its own (and, on request, a
// network namespace), with a private /tmp, so that what it starts neither sees nor touches
// anything outside: pkill finds only its processes, X servers and compositors take display
// numbers and files in /tmp that nobody else has.
#pragma once

namespace qu4rn::testing {

// Re-runs this program with argv under `unshare --pid --fork --mount-proc [--net]`; there, as
// process 1, mounts a private /tmp (where the build, the sources and TMPDIR stay visible), starts
// the program's work as process 2 and collects every orphan until that ends. Returns only in
// process 2. Ends the program with status 125 when a namespace cannot be made.
void enter_private_namespaces(int argc, char** argv, bool private_network);

}  // namespace qu4rn::testing
