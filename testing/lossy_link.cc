#include "testing/lossy_link.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/rt/select.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/message.h"
#include "core/service/test_support.h"

namespace quillory_testing {

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;

namespace {

// Failed parts of the running test so far (0 outside a test).
int failures_so_far() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return 0;
  const ::testing::TestResult* result = info->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    if (result->GetTestPartResult(i).failed()) ++failed;
  return failed;
}

}  // namespace

std::uint64_t link_seed(std::uint64_t wanted) {
  if (auto forced = quillory_base::sys::env("QUILLORY_LINK_SEED")) {
    std::uint64_t seed = 0;
    const auto [end, ec] = std::from_chars(forced->data(), forced->data() + forced->size(), seed);
    if (ec == std::errc() && end == forced->data() + forced->size()) return seed;
  }
  if (wanted != 0) return wanted;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

SeedReport::SeedReport(std::uint64_t seed) : seed_(seed), failures_at_start_(failures_so_far()) {}

SeedReport::~SeedReport() {
  if (failures_so_far() > failures_at_start_)
    std::fprintf(stderr, "lossy link: seed %llu (QUILLORY_LINK_SEED=%llu replays it)\n",
                 static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(seed_));
}

// ---------------------------------------------------------------- stage

LossyStage::LossyStage(LinkProfile profile, std::uint64_t seed, TimePoint start)
    : profile_(std::move(profile)), rng_(seed) {
  for (const Blackout& b : profile_.blackouts) blackouts_.emplace_back(start + b.from, start + b.until);
}

bool LossyStage::chance(double p) {
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

std::chrono::milliseconds LossyStage::up_to(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(
      std::uniform_int_distribution<std::chrono::milliseconds::rep>(0, limit.count())(rng_));
}

void LossyStage::push(InFlight frame, TimePoint now) {
  ++stats_.sent;
  stats_.biggest = std::max<std::uint64_t>(stats_.biggest, frame.bytes.size());
  if (profile_.max_frame && frame.bytes.size() > *profile_.max_frame) {
    ++stats_.oversized;
    ADD_FAILURE() << "lossy link: a frame of " << frame.bytes.size() << " bytes is larger than the "
                  << *profile_.max_frame << " the link carries";
    return;
  }
  for (const auto& [from, until] : blackouts_) {
    if (now >= from && now < until) {
      ++stats_.blacked_out;
      return;
    }
  }
  if (chance(profile_.drop)) {
    ++stats_.dropped;
    return;
  }
  if (chance(profile_.duplicate)) {
    ++stats_.duplicated;
    hold(frame, now);
  }
  hold(std::move(frame), now);
}

void LossyStage::hold(InFlight frame, TimePoint now) {
  TimePoint due = now + profile_.delay + up_to(profile_.jitter);
  if (profile_.reorder_hold.count() > 0 && chance(profile_.reorder)) {
    ++stats_.reordered;
    due += std::chrono::milliseconds(1) + up_to(profile_.reorder_hold - std::chrono::milliseconds(1));
  }
  queue_.emplace(due, std::move(frame));
}

std::vector<InFlight> LossyStage::take_due(TimePoint now) {
  std::vector<InFlight> out;
  while (!queue_.empty() && queue_.begin()->first <= now) {
    out.push_back(std::move(queue_.begin()->second));
    queue_.erase(queue_.begin());
  }
  stats_.delivered += out.size();
  return out;
}

std::optional<LossyStage::TimePoint> LossyStage::next_due() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first;
}

// ---------------------------------------------------------------- link

struct LossyLink::Shared {
  struct Direction {
    Direction(LinkProfile profile, std::uint64_t seed, LossyStage::TimePoint start)
        : stage(std::move(profile), seed, start) {}
    LossyStage stage;           // guarded by Shared::mu
    std::uint64_t refused = 0;  // guarded by Shared::mu
    // The rest belongs to the direction's task once it runs.
    rt::Receiver<wire::DataMsg> outbox;
    std::optional<quillory_core::crypto::Session> seal_keys;
    service::test_support::PairedEnd* opener = nullptr;
    std::uint64_t next_counter = 0;
    Deliver deliver;
  };

  // The second direction's generator starts from a seed of its own, so the
  // two directions do not lose the same frames.
  static constexpr std::uint64_t kSecondSeedMix = 0x9e3779b97f4a7c15ULL;

  Shared(const Options& o, std::uint64_t seed, rt::Clock& c)
      : clock(c),
        dirs{Direction(o.a_to_b, seed, c.now()), Direction(o.b_to_a, seed ^ kSecondSeedMix, c.now())} {}

  rt::Clock& clock;
  std::optional<service::test_support::SessionPair> pair;
  std::mutex mu;  // guards the stages and the refusal counts
  std::array<Direction, 2> dirs;
};

LossyLink::LossyLink(asio::any_io_executor ex, Options options)
    : seed_(link_seed(options.seed)), report_(seed_), executor_(std::move(ex)) {
  rt::Clock& clock = options.clock != nullptr ? *options.clock : rt::system_clock();
  shared_ = std::make_shared<Shared>(options, seed_, clock);
  for (std::size_t i = 0; i < 2; ++i) {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(options.capacity);
    senders_[i] = std::move(tx);
    shared_->dirs[i].outbox = std::move(rx);
  }
  if (options.sealed) {
    shared_->pair.emplace(service::test_support::SessionPair::v6(clock));
    // The link carries every frame itself: the two ends only seal and open.
    shared_->pair->viewer->set_peer(nullptr);
    shared_->pair->host->set_peer(nullptr);
    shared_->dirs[0].seal_keys = shared_->pair->viewer->keys();
    shared_->dirs[0].opener = shared_->pair->host.get();
    shared_->dirs[1].seal_keys = shared_->pair->host->keys();
    shared_->dirs[1].opener = shared_->pair->viewer.get();
  }
}

LossyLink::~LossyLink() {
  for (auto& task : tasks_) {
    if (!task) continue;
    task.cancel();
    try {
      task.block();
    } catch (const std::exception&) {
      // Cancelled, as asked.
    }
  }
}

rt::Sender<wire::DataMsg> LossyLink::sender(Side side) const { return senders_[static_cast<std::size_t>(side)]; }

void LossyLink::start(Deliver to_a, Deliver to_b) {
  // Side a's frames reach b, and b's reach a.
  shared_->dirs[0].deliver = std::move(to_b);
  shared_->dirs[1].deliver = std::move(to_a);
  tasks_[0] = rt::spawn(executor_, carry(shared_, 0), "lossy-link-a");
  tasks_[1] = rt::spawn(executor_, carry(shared_, 1), "lossy-link-b");
}

void LossyLink::blackout(Side from, rt::Clock::duration d) {
  const auto now = shared_->clock.now();
  std::lock_guard lock(shared_->mu);
  shared_->dirs[static_cast<std::size_t>(from)].stage.blackout(now, now + d);
}

void LossyLink::hang_up(Side from) { shared_->dirs[static_cast<std::size_t>(from)].outbox.close(); }

LinkStats LossyLink::stats(Side from) const {
  std::lock_guard lock(shared_->mu);
  const auto& d = shared_->dirs[static_cast<std::size_t>(from)];
  LinkStats out = d.stage.stats();
  out.refused = d.refused;
  return out;
}

asio::awaitable<void> LossyLink::carry(std::shared_ptr<Shared> sh, std::size_t index) {
  Shared::Direction& d = sh->dirs[index];
  bool open = true;
  for (;;) {
    std::optional<rt::Clock::time_point> due;
    {
      std::lock_guard lock(sh->mu);
      due = d.stage.next_due();
    }
    if (open) {
      // Wait for a message to send, or until the next held frame is due.
      const std::array<rt::Ready, 1> sources{rt::Ready(d.outbox)};
      if (due) {
        (void)co_await rt::first_ready(sources, sh->clock, *due);
      } else {
        (void)co_await rt::first_ready(sources);
      }
      for (;;) {
        auto msg = d.outbox.try_recv();
        if (!msg) {
          open = msg.error() != rt::TryRecvError::Closed;
          break;
        }
        InFlight frame{0, service::into_frame(service::Message{service::msg::Data{std::move(*msg)}})};
        if (d.seal_keys) frame.counter = d.next_counter++;
        const auto now = sh->clock.now();
        std::lock_guard lock(sh->mu);
        d.stage.push(std::move(frame), now);
      }
    } else if (due) {
      co_await rt::sleep_until(sh->clock, *due);
    } else {
      co_return;  // hung up, and nothing left on the way
    }
    co_await deliver_due(sh, index);
  }
}

asio::awaitable<void> LossyLink::deliver_due(std::shared_ptr<Shared> sh, std::size_t index) {
  Shared::Direction& d = sh->dirs[index];
  std::vector<InFlight> due;
  {
    const auto now = sh->clock.now();
    std::lock_guard lock(sh->mu);
    due = d.stage.take_due(now);
  }
  for (InFlight& frame : due) {
    service::Frame plain;
    if (d.seal_keys) {
      // Sealed under the counter it was given when sent, so its copies are
      // repeats to the session and fail its replay check.
      const bool opened = d.opener->deliver(frame.counter, d.seal_keys->seal_owned(frame.counter, std::move(frame.bytes)));
      if (!opened) {
        std::lock_guard lock(sh->mu);
        ++d.refused;
        continue;
      }
      auto got = co_await d.opener->recv();
      if (!got) continue;
      plain = std::move(*got);
    } else {
      plain = std::move(frame.bytes);
    }
    auto msg = service::dec(plain);
    if (!msg || !std::holds_alternative<service::msg::Data>(*msg)) {
      ADD_FAILURE() << "lossy link: a frame of " << plain.size() << " bytes did not decode as a data message";
      continue;
    }
    d.deliver(std::move(std::get<service::msg::Data>(*msg).data));
  }
}

}  // namespace quillory_testing
