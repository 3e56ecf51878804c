// Which process counts as a dummy window left by an earlier run: a table over a fake /proc tree.
#include "detection/running_dummy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_proc.hpp"

namespace qu4rn {
namespace {

using testing::FakeProc;

constexpr pid_t kPid = 4242;
const std::string kPrefix = "/home/me/Qu4rn Bottle";

// One row of the table: the fake process's command line, environment, owner and parent, and
// whether the search must return it. Rows are filled by position, and found comes after two
// members with defaults, so a row has to spell out uid and parent to reach it.
struct DummyCase {
  const char* label;
  std::vector<std::string> command_line;
  std::vector<std::string> environment;
  uid_t uid = ::getuid();
  // Any value other than this test's own process id makes the process somebody else's child; the
  // last row passes ::getpid() to get the opposite.
  pid_t parent = 1;
  bool found;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DummyCase.
void PrintTo(const DummyCase& value, std::ostream* out) { *out << value.label; }

// Builds the layout of /proc/<pid>/cmdline and environ, where a NUL ends every field, the last one
// included: {"wine64", "a b"} becomes wine64, NUL, a b, NUL. A space inside a field therefore
// stays part of that field.
std::string joined(const std::vector<std::string>& fields) {
  std::string text;
  // The NUL is pushed as a single character because append("\0") would take the literal for an
  // empty string and add nothing.
  for (const std::string& field : fields) text.append(field).push_back('\0');
  return text;
}

class FindRunningDummy : public ::testing::TestWithParam<DummyCase> {};

TEST_P(FindRunningDummy, TakesOnlyADummyOfThisUserInThisPrefix) {
  const DummyCase& c = GetParam();
  FakeProc proc;
  proc.add_process(kPid, "Flight.exe", 100);
  const std::string uid = std::to_string(c.uid);
  // The search can learn owner and parent from this text. The four Uid columns are the real,
  // effective, saved and file system ids, all equal here, so a row does not depend on which of
  // them is read.
  testing::write_file(proc.root() / std::to_string(kPid) / "status",
                      "Name:\tFlight.exe\nPid:\t" + std::to_string(kPid) + "\nPPid:\t" +
                          std::to_string(c.parent) + "\nUid:\t" + uid + "\t" + uid + "\t" + uid +
                          "\t" + uid + "\n");
  testing::write_file(proc.root() / std::to_string(kPid) / "cmdline", joined(c.command_line));
  testing::write_file(proc.root() / std::to_string(kPid) / "environ", joined(c.environment));
  // Two games with different dummy paths, so that a row can match the second one and show that the
  // search goes beyond the first.
  const MainConfig config{{kPrefix, "wine64", "tags.cfg", "shots", "Home"},
                          {{"A", "1", "a.exe", "C:\\Dummy\\Flight.exe"},
                           {"B", "2", "b.exe", "C:\\Other\\Stand In.exe"}}};
  // Built after the files are written, so that whatever it reads from the tree is already in
  // place.
  const ProcessTable table(proc.root());

  const std::optional<RunningDummy> dummy = find_running_dummy(proc.root(), table, config);
  ASSERT_EQ(dummy.has_value(), c.found);
  if (dummy) {
    EXPECT_EQ(dummy->pid(), kPid);
  }
}

// Initialized from kPrefix, so it must stay below it: within one file, such constants are set up
// in the order of their definitions. HOME comes first so that WINEPREFIX has to be found past the
// first entry.
const std::vector<std::string> kInPrefix = {"HOME=/home/me", "WINEPREFIX=" + kPrefix};

// The refused rows each spoil one condition, be it prefix, command line, owner or parent, so a
// failing label points at the check concerned. The labels become test names and must be unique,
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FindRunningDummy,
    ::testing::Values(
        DummyCase{"Wine64WithTheDummy",
                  {"/opt/proton/wine64", "C:\\Dummy\\Flight.exe"},
                  kInPrefix,
                  ::getuid(),
                  1,
                  true},
        // Wine shows the Windows program's path as the command line.
        DummyCase{"TheSecondGamesDummyAsWineShowsIt",
                  {"C:\\Other\\Stand In.exe"},
                  kInPrefix,
                  ::getuid(),
                  1,
                  true},
        DummyCase{"AnotherPrefix",
                  {"wine64", "C:\\Dummy\\Flight.exe"},
                  {"WINEPREFIX=/home/me/Other"},
                  ::getuid(),
                  1,
                  false},
        DummyCase{"APrefixThatOnlyBeginsTheSame",
                  {"wine64", "C:\\Dummy\\Flight.exe"},
                  {"WINEPREFIX=" + kPrefix + "2"},
                  ::getuid(),
                  1,
                  false},
        DummyCase{
            "NoPrefix", {"wine64", "C:\\Dummy\\Flight.exe"}, {"HOME=/"}, ::getuid(), 1, false},
        DummyCase{"TheDummyOnlyInsideAnArgument",
                  {"editor", "notes on C:\\Dummy\\Flight.exe"},
                  kInPrefix,
                  ::getuid(),
                  1,
                  false},
        DummyCase{"AnotherUser",
                  {"wine64", "C:\\Dummy\\Flight.exe"},
                  kInPrefix,
                  ::getuid() + 1,
                  1,
                  false},
        // Told to end with its game already.
        DummyCase{"OurOwnChild",
                  {"wine64", "C:\\Dummy\\Flight.exe"},
                  kInPrefix,
                  ::getuid(),
                  ::getpid(),
                  false}),
    [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace qu4rn
