#include "app/shared/state/session_password.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillory::state {
namespace {

struct Announced {
  std::vector<std::string> values;
  Announce fn() {
    return [this](const std::string& v) { values.push_back(v); };
  }
};

TEST(NormOtp, DropsHyphensAndLowerCases) {
  EXPECT_EQ(norm_otp("K7MQ-X2PH"), "k7mqx2ph");
  EXPECT_EQ(norm_otp("-k7-mq-x2ph-"), "k7mqx2ph");
  EXPECT_EQ(norm_otp("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two characters
}

TEST(SessionPassword, StartsEmptyAndRenewDoesNotAnnounce) {
  SessionPassword pw;
  EXPECT_EQ(pw.get(), "");
  const auto fresh = pw.renew();
  EXPECT_EQ(pw.get(), fresh);
  ASSERT_EQ(fresh.size(), 9u);
  EXPECT_EQ(fresh[4], '-');
}

TEST(SessionPassword, EmptyPasswordNeverRotatesOrMatches) {
  SessionPassword pw;
  Announced seen;
  pw.rotate(seen.fn());
  EXPECT_FALSE(pw.try_consume("", seen.fn()));
  EXPECT_FALSE(pw.try_consume("abcd-efgh", seen.fn()));
  EXPECT_EQ(pw.get(), "");
  EXPECT_TRUE(seen.values.empty());
}

TEST(SessionPassword, CodeMatchesIgnoringCaseAndHyphensAndWorksOnce) {
  SessionPassword pw;
  pw.set("k7mq-x2ph");
  Announced seen;
  EXPECT_FALSE(pw.try_consume("k7mq-x2pj", seen.fn()));
  EXPECT_EQ(pw.get(), "k7mq-x2ph");
  EXPECT_TRUE(pw.try_consume("K7-MQX2P-H", seen.fn()));
  ASSERT_EQ(seen.values.size(), 1u);
  EXPECT_EQ(seen.values[0], pw.get());
  EXPECT_NE(pw.get(), "k7mq-x2ph");
  EXPECT_FALSE(pw.try_consume("k7mqx2ph", seen.fn()));
}

TEST(SessionPassword, RotationReplacesASetPasswordAndAnnouncesIt) {
  SessionPassword pw;
  const auto first = pw.renew();
  Announced seen;
  pw.rotate(seen.fn());
  ASSERT_EQ(seen.values.size(), 1u);
  EXPECT_NE(pw.get(), first);
  EXPECT_EQ(seen.values[0], pw.get());
}

// Runs `body` on `threads` threads let go at once, and joins them.
void race(int threads, const std::function<void()>& body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      body();
    });
  }
  go.store(true);
  for (auto& t : running) t.join();
}

TEST(SessionPassword, RacingConsumersOfOneCodeHaveExactlyOneWinner) {
  for (int round = 0; round < 50; ++round) {
    SessionPassword pw;
    const auto code = pw.renew();
    std::atomic<int> wins{0};
    race(2, [&] {
      if (pw.try_consume(code, nullptr)) wins.fetch_add(1);
    });
    ASSERT_EQ(wins.load(), 1) << "round " << round;
  }
}

TEST(SessionPassword, MakeIfEmptyFillsOnlyAnEmptyPassword) {
  SessionPassword pw;
  Announced seen;
  EXPECT_TRUE(pw.make_if_empty(seen.fn()));
  ASSERT_EQ(seen.values.size(), 1u);
  EXPECT_EQ(seen.values[0], pw.get());
  const auto made = pw.get();
  EXPECT_FALSE(pw.make_if_empty(seen.fn()));
  EXPECT_EQ(pw.get(), made);
  EXPECT_EQ(seen.values.size(), 1u);
}

TEST(SessionPassword, RacingMakersOnAnEmptyPasswordMakeOneAndAnnounceOnce) {
  for (int round = 0; round < 50; ++round) {
    SessionPassword pw;
    std::atomic<int> made{0};
    std::atomic<int> announced{0};
    race(4, [&] {
      if (pw.make_if_empty([&](const std::string&) { announced.fetch_add(1); })) made.fetch_add(1);
    });
    ASSERT_EQ(made.load(), 1) << "round " << round;
    ASSERT_EQ(announced.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace quillory::state
