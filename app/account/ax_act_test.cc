// Native actions against scripted accessible objects on a private bus: the
// checks before an action in their order, the click and the text write
// with its read-back, the sentences for failed calls and the deadline.

#include "app/account/ax_act.h"

#include <gtest/gtest.h>

#include "testing/atspi_double.h"

namespace quillory::account::ax_linux {
namespace {

TEST(WriteVerdict, SentencesByFaultAndLiveness) {
  struct Case {
    Fault fault;
    std::optional<bool> answer;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {Fault::AppGone, std::nullopt, "STALE_OBSERVATION: the application closed; observe_ui again."},
      {Fault::AppGone, true, "STALE_OBSERVATION: the application closed; observe_ui again."},
      {Fault::Suspect, false, "STALE_OBSERVATION: the element is gone; observe_ui again."},
      {Fault::Suspect, true, "The element does not offer this operation; use the screen tools."},
      {Fault::Suspect, std::nullopt,
       "The application refused the operation and the element did not answer after it; observe_ui again."},
      {Fault::Refused, false, "The application refused the operation"},
      {Fault::NotSent, std::nullopt, "The application does not answer; nothing was sent. Observe before retrying."},
      {Fault::NoReply, false, std::nullopt},
      {Fault::Other, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_verdict(c.fault, c.answer), c.want) << fault_name(c.fault);
  }
}

}  // namespace
}  // namespace quillory::account::ax_linux
