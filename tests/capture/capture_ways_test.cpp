// The order in which the ways of capturing are tried, the memory of the one that served, and
// the one line that gives every way's reason when none serves. The ways here only keep a
// script: the real ones meet real servers and compositors in the x11 and wayland tests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"

namespace qu4rn {
namespace {

// What a scripted way does when asked.
enum class Answer { captures, refuses, lacks, captures_first_only };

// A way that answers as its script says, noting in calls when it is asked.
class ScriptedWay : public CaptureWay {
 public:
  ScriptedWay(std::string name, std::vector<std::string>& calls, const Answer& answer)
      : name_(std::move(name)), calls_(calls), answer_(answer) {}
  std::string_view name() const override { return name_; }
  std::optional<std::string> unavailable() const override {
    if (answer_ == Answer::lacks) return "no " + name_ + " here";
    return std::nullopt;
  }
  void capture(const Monitor& monitor, std::span<const Monitor>, RgbaImage& image) override {
    calls_.push_back(name_ + " " + monitor.name);
    if (answer_ == Answer::refuses) throw CaptureError(name_ + " refused");
    if (answer_ == Answer::captures_first_only && monitor.name != "A") {
      throw MonitorUnavailable(monitor.name + " went away");
    }
    image = RgbaImage{1, 1, {static_cast<std::uint8_t>(name_.back()), 0, 0, 255}};
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  const Answer& answer_;
};

class CaptureWaysTest : public ::testing::Test {
 protected:
  CaptureWaysTest() {
    std::vector<std::unique_ptr<CaptureWay>> ways;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ways.push_back(std::make_unique<ScriptedWay>("w" + std::to_string(i), calls, answers[i]));
    }
    capture.emplace(std::move(ways));
  }

  // One capture of monitor A alone; the ways asked, and which one served (its last digit).
  std::vector<std::string> press(char& served) {
    calls.clear();
    const auto captures = capture->capture_all(std::vector<Monitor>{{"A", 0, 0, 1, 1}});
    served = static_cast<char>(captures.at(0).image.pixels.at(0));
    return calls;
  }

  using Calls = std::vector<std::string>;
  std::vector<std::string> calls;
  std::vector<Answer> answers = {Answer::refuses, Answer::captures, Answer::captures};
  std::optional<CaptureWays> capture;
};

TEST_F(CaptureWaysTest, FallsThroughAndRemembersTheWayThatServedButTheLast) {
  char served = 0;
  EXPECT_EQ(press(served), (Calls{"w0 A", "w1 A"}));
  EXPECT_EQ(served, '1');
  EXPECT_EQ(press(served), (Calls{"w1 A"}));

  // The remembered way stops working: the others in their order. The last resort serves but is
  // not remembered: the faster ways are asked again first next time.
  answers[1] = Answer::refuses;
  EXPECT_EQ(press(served), (Calls{"w1 A", "w0 A", "w2 A"}));
  EXPECT_EQ(served, '2');
  EXPECT_EQ(press(served), (Calls{"w0 A", "w1 A", "w2 A"}));

  // A way that lacks what it needs is passed over unasked; a faster way that works again is
  // taken and remembered at once.
  answers[0] = Answer::lacks;
  answers[1] = Answer::captures;
  EXPECT_EQ(press(served), (Calls{"w1 A"}));
  EXPECT_EQ(served, '1');
  EXPECT_EQ(press(served), (Calls{"w1 A"}));
}

TEST_F(CaptureWaysTest, NoWayServingNamesEveryWayWithItsReasonOnOneLine) {
  answers = {Answer::refuses, Answer::lacks, Answer::refuses};
  try {
    capture->capture_all(std::vector<Monitor>{{"A", 0, 0, 1, 1}});
    FAIL() << "no error";
  } catch (const CaptureError& error) {
    EXPECT_STREQ(error.what(), "w0: w0 refused; w1: no w1 here; w2: w2 refused");
  }
  EXPECT_EQ(calls, (Calls{"w0 A", "w2 A"}));
}

TEST_F(CaptureWaysTest, AWayThatCapturesSomeMonitorsServesAndTheOthersGetTheirReasons) {
  answers = {Answer::captures_first_only, Answer::captures, Answer::captures};
  const std::vector<Monitor> monitors = {{"A", 0, 0, 1, 1}, {"B", 1, 0, 1, 1}};
  auto captures = capture->capture_all(monitors);
  EXPECT_EQ(calls, (Calls{"w0 A", "w0 B"}));
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0].error, "");
  EXPECT_EQ(captures[0].image.pixels.at(0), '0');
  EXPECT_EQ(captures[1].error, "B went away");
  EXPECT_TRUE(captures[1].image.pixels.empty());

  // Not one monitor captured: that way did not serve, and the next one is asked.
  calls.clear();
  captures = capture->capture_all(std::vector<Monitor>{{"B", 1, 0, 1, 1}});
  EXPECT_EQ(calls, (Calls{"w0 B", "w1 B"}));
  EXPECT_EQ(captures.at(0).error, "");
  EXPECT_EQ(captures.at(0).image.pixels.at(0), '1');
}

}  // namespace
}  // namespace qu4rn
