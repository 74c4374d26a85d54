#include "base/log/limited.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quillory_base::log {
namespace {

using namespace std::chrono_literals;
using Clock = LimitedLine::Clock;

// The messages written through the shared sinks while it lives.
class Written {
 public:
  Written() { set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}, "%v"); }
  ~Written() { set_sinks({}); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream out_;
};

TEST(LimitedLine, AFloodIsOneLinePerIntervalWithTheCountOfTheOthers) {
  Written written;
  const Clock::time_point t0{};
  {
    LimitedLine line(get("limited::flood"), 10s);
    for (int i = 1; i <= 1000; ++i) line.info(t0 + std::chrono::milliseconds(i), "area: refused (n: {})", i);
    line.info(t0 + 10s, "area: refused (n: {})", 1001);  // less than 10 s after the first line
    line.info(t0 + 10s + 1ms, "area: refused (n: {})", 1002);
    line.info(t0 + 10s + 2ms, "area: refused (n: {})", 1003);
    EXPECT_EQ(written.lines(), (std::vector<std::string>{"area: refused (n: 1)",
                                                         "area: refused (n: 1002, suppressed: 1000)"}));
  }
  // The one left out at the end goes out with the limiter.
  EXPECT_EQ(written.lines().back(), "area: refused (n: 1003)");
  EXPECT_EQ(written.lines().size(), 3u);
}

TEST(LimitedLine, LinesFurtherApartThanTheIntervalAllGoOutAsTheyAre) {
  Written written;
  const Clock::time_point t0{};
  {
    LimitedLine line(get("limited::sparse"), 10s);
    for (int i = 0; i < 3; ++i) line.info(t0 + i * 10s, "area: once in a while");
  }
  EXPECT_EQ(written.lines(), (std::vector<std::string>(3, "area: once in a while")));
}

TEST(LimitedLine, TheCountLandsAmongTheFieldsOrInFieldsOfItsOwn) {
  struct Case {
    std::string line;
    std::uint64_t n;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"clipboard: a ClipGet for an unknown offer (clip: 7)", 3,
       "clipboard: a ClipGet for an unknown offer (clip: 7, suppressed: 3)"},
      {"clipboard: a ClipGet for an unknown part (clip: 7, index: 2)", 1,
       "clipboard: a ClipGet for an unknown part (clip: 7, index: 2, suppressed: 1)"},
      {"drag: no new drag since the last press", 12,
       "drag: no new drag since the last press (suppressed: 12)"},
      {"area: (odd)", 0, "area: (odd)"},
      {"area: refused", 0, "area: refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_suppressed(c.line, c.n), c.out) << c.line;
}

}  // namespace
}  // namespace quillory_base::log
