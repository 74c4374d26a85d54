#pragma once

// A seeded lossy session link for tests of everything that talks in data
// messages (files, clipboard, terminals, forwards): two sides, each with the
// bounded DataMsg channel a session's data sender feeds. Every message goes
// through the real session encoding (service::into_frame, then service::dec
// on the far side), optionally sealed and opened by a real protocol-6 session
// pair, and in between through a stage that drops, duplicates, reorders,
// delays, blacks out and size-checks frames, each decided by a seeded
// generator on the link's clock.
//
//   rt::Runtime runtime;
//   rt::ManualClock clock;                        // or leave .clock unset for real time
//   std::optional<Host> host;                     // what the deliveries call: declared first,
//   std::optional<Viewer> viewer;                 // so the link (and every delivery) ends before it
//   quillory_testing::LossyLink link(runtime.executor(),
//       {.a_to_b = {.drop = 0.05, .duplicate = 0.02, .reorder = 0.05}, .b_to_a = {.drop = 0.05},
//        .sealed = true, .clock = &clock});
//   viewer.emplace(link.a_sender());              // side a's outgoing channel
//   host.emplace(link.b_sender());
//   link.start([&](wire::DataMsg m) { viewer->on_msg(std::move(m)); },   // what reaches a
//              [&](wire::DataMsg m) { host->on_msg(std::move(m)); });    // what reaches b
//   …
//   link.stats(LossyLink::Side::A).dropped;       // what the stage did to a's frames
//
// A test that fails while a link (or a SeedReport) lives prints its seed when
// the link goes: "lossy link: seed 1234 (QUILLORY_LINK_SEED=1234 replays it)";
// QUILLORY_LINK_SEED set in the environment overrides every seed.
// LossyStage is the stage alone, on explicit times, for pure state machines.
//
// Thread-safety: the link's members may be called from any thread; the
// deliveries run on the link's task of their direction, one at a time, in
// arrival order. Destroy the link on a thread outside the runtime: its
// destructor waits for both tasks to end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/task.h"
#include "core/service/data_msg.h"
#include "core/service/media.h"

namespace quillory_testing {

// The seed a seeded test runs with: QUILLORY_LINK_SEED when it is set, else
// `wanted`, else (for 0) a fresh random one.
std::uint64_t link_seed(std::uint64_t wanted = 0);

// Prints `seed` when it goes if the running test has failed since it was
// made, so a failure can be replayed. Make and drop it on one thread.
class SeedReport {
 public:
  explicit SeedReport(std::uint64_t seed);
  ~SeedReport();
  SeedReport(const SeedReport&) = delete;
  SeedReport& operator=(const SeedReport&) = delete;

 private:
  std::uint64_t seed_;
  int failures_at_start_;
};

// A window of the link's life (from its start) in which every frame is lost.
struct Blackout {
  std::chrono::milliseconds from{0};
  std::chrono::milliseconds until{0};
};

// What one direction of the link does to the frames sent over it.
struct LinkProfile {
  double drop = 0;       // chance that a frame is lost
  double duplicate = 0;  // chance that it arrives twice, the copy on a delay of its own
  double reorder = 0;    // chance that it is held back a further random time up to reorder_hold
  std::chrono::milliseconds reorder_hold{20};
  std::chrono::milliseconds delay{0};   // one-way delay of every frame…
  std::chrono::milliseconds jitter{0};  // …plus a random part up to this
  std::vector<Blackout> blackouts{};
  // Size check: a larger frame fails the test and is lost.
  std::optional<std::size_t> max_frame{};
};

// What the stage did, per direction.
struct LinkStats {
  std::uint64_t sent = 0;        // frames given to the stage
  std::uint64_t dropped = 0;     // lost by chance
  std::uint64_t blacked_out = 0; // lost in a blackout
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;   // held back
  std::uint64_t oversized = 0;   // failed the size check
  std::uint64_t delivered = 0;   // frames that left the stage (copies included)
  std::uint64_t refused = 0;     // left the stage but the session did not open them (replays)
  std::uint64_t biggest = 0;     // largest frame seen, in bytes
};

// One frame on the way: its bytes and the counter it was sealed under.
struct InFlight {
  std::uint64_t counter = 0;
  quillory_core::service::Frame bytes;
};

// The stage of one direction on explicit times: each pushed frame's fate is
// decided when it is pushed. Thread-safety: one owner.
class LossyStage {
 public:
  using TimePoint = quillory_base::rt::Clock::time_point;

  // Blackouts of `profile` count from `start`.
  LossyStage(LinkProfile profile, std::uint64_t seed, TimePoint start);

  // One frame sent at `now`.
  void push(InFlight frame, TimePoint now);
  // The frames due by `now`, earliest first (equal times in push order).
  std::vector<InFlight> take_due(TimePoint now);
  // When the next held frame is due; nothing when none is held.
  std::optional<TimePoint> next_due() const;
  std::size_t held() const { return queue_.size(); }
  // Every frame pushed in [from, until) is lost.
  void blackout(TimePoint from, TimePoint until) { blackouts_.emplace_back(from, until); }
  const LinkStats& stats() const { return stats_; }

 private:
  bool chance(double p);
  std::chrono::milliseconds up_to(std::chrono::milliseconds limit);
  void hold(InFlight frame, TimePoint now);

  LinkProfile profile_;
  std::mt19937_64 rng_;
  std::vector<std::pair<TimePoint, TimePoint>> blackouts_;
  std::multimap<TimePoint, InFlight> queue_;  // by due time; equal keys keep insertion order
  LinkStats stats_;
};

class LossyLink {
 public:
  using Deliver = std::function<void(quillory_core::service::wire::DataMsg msg)>;
  enum class Side : std::uint8_t { A, B };

  struct Options {
    LinkProfile a_to_b{};
    LinkProfile b_to_a{};
    std::uint64_t seed = 0;      // see link_seed()
    bool sealed = false;         // through a protocol-6 session pair (repeats then fail its replay check)
    std::size_t capacity = 64;   // of each side's outgoing channel
    quillory_base::rt::Clock* clock = nullptr;  // the real clock when null; must outlive the link
  };

  LossyLink(boost::asio::any_io_executor ex, Options options);
  // Stops both directions (frames still held are lost) and waits for them.
  ~LossyLink();
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  // The data sender of a side: what is sent on it reaches the other side.
  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> sender(Side side) const;
  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> a_sender() const { return sender(Side::A); }
  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> b_sender() const { return sender(Side::B); }

  // Starts carrying messages: what reaches side a goes to `to_a`, what
  // reaches b to `to_b`. Messages sent before wait in their channel. Once.
  void start(Deliver to_a, Deliver to_b);

  // Loses every frame `from` sends during the next `d` on the link's clock.
  void blackout(Side from, quillory_base::rt::Clock::duration d);
  // The session of side `from` ends: its channel refuses further sends
  // (what it holds still goes).
  void hang_up(Side from);

  LinkStats stats(Side from) const;
  std::uint64_t seed() const { return seed_; }

 private:
  struct Shared;
  // The task of the direction from side `index`.
  static boost::asio::awaitable<void> carry(std::shared_ptr<Shared> shared, std::size_t index);
  static boost::asio::awaitable<void> deliver_due(std::shared_ptr<Shared> shared, std::size_t index);

  std::uint64_t seed_;
  SeedReport report_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> senders_[2];
  quillory_base::rt::Task<void> tasks_[2];
};

}  // namespace quillory_testing
