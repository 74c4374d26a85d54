// A shell that prints without end to a viewer that stops giving credit back:
// what the whole program holds (counted at operator new) stays within what
// the host may keep for one terminal, plus the viewer's window and the link,
// and the output goes on as soon as credit comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/rstream/rstream.h"
#include "core/terminal/client.h"
#include "core/terminal/host.h"
#include "testing/alloc_peak.h"
#include "testing/eventually.h"
#include "testing/lossy_link.h"
#include "testing/temp_dir.h"

namespace quillory_core::terminal {
namespace {

using quillory_testing::eventually;

// What one terminal of the host may hold: the stream's send buffer and its
// window of unacknowledged segments, one chunk taken from the shell and the
// reader's queue of chunks.
constexpr std::size_t kWindowBytes = 32 * rstream::kMaxSegmentData;
constexpr std::size_t kHostBound = 65536 + kWindowBytes + pty::kReadChunk + pty::kOutputChunks * pty::kReadChunk;
// The viewer holds at most its window, the link at most a window in flight;
// the rest covers messages being encoded and the tasks' own frames.
constexpr std::size_t kSlack = 64 * 1024;
constexpr std::size_t kProgramBound = kHostBound + 2 * kWindowBytes + kSlack;
// How long the output may take to go on: a segment or an acknowledgement the
// stream thinks lost waits out its retransmission timer, up to kMaxRtoMs, and
// a busy machine can make that happen more than once in a row.
constexpr std::chrono::milliseconds kGoesOnLimit{4 * rstream::kMaxRtoMs};

TEST(TerminalFlood, AViewerWithoutCreditHoldsTheHostToItsBuffersAndOutputGoesOnWithCredit) {
  rt::Runtime runtime({.worker_threads = 2, .name = "flood"});
  quillory_testing::TempDir home;
  struct Counts {
    std::mutex mu;
    std::uint64_t shown = 0, owed = 0;  // guarded by mu
  };
  auto counts = std::make_shared<Counts>();
  std::optional<host::TerminalHost> host;
  std::optional<client::ClientHandle> viewer;
  std::mutex ends_mu;
  std::optional<quillory_testing::LossyLink> link;
  link.emplace(runtime.executor(), quillory_testing::LossyLink::Options{});
  host.emplace(host::TerminalHost::start(
      runtime.executor(),
      {.policy = [] { return std::optional<std::string>(); },
       .spawn =
           [dir = home.path()](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake) {
             return pty::PtyProc::spawn(pty::ShellSpec{"/bin/sh", {"-c", "exec yes"}, {}, dir.string()}, cols, rows,
                                        std::move(wake));
           },
       .event = [](host::HostEvent) {}},
      link->b_sender()));
  viewer.emplace(client::ClientHandle::start(runtime.executor(), link->a_sender(), [counts](client::ClientEvent e) {
    if (const auto* d = std::get_if<client::ClientEvent::Data>(&e.event)) {
      std::lock_guard lock(counts->mu);
      counts->shown += d->bytes.size();
      counts->owed += d->bytes.size();
    }
  }));
  link->start(
      [&](quillory_core::service::wire::DataMsg m) {
        std::lock_guard lock(ends_mu);
        if (viewer) viewer->on_msg(std::move(m));
      },
      [&](quillory_core::service::wire::DataMsg m) {
        std::lock_guard lock(ends_mu);
        if (host) host->on_msg(std::move(m));
      });
  const auto id = viewer->open(80, 24);
  ASSERT_TRUE(id);
  auto owed = [&] {
    std::lock_guard lock(counts->mu);
    return counts->owed;
  };
  auto shown = [&] {
    std::lock_guard lock(counts->mu);
    return counts->shown;
  };

  // The viewer takes a full window (its last segment may be short: more than
  // 31 segments' worth closes it), then gives the credit back, again and
  // again: between the rounds the host meets a viewer that gives none.
  auto window_full = [&] { return owed() > kWindowBytes - rstream::kMaxSegmentData; };
  ASSERT_TRUE(eventually(window_full, kGoesOnLimit));
  quillory_testing::AllocPeak peak;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(eventually(window_full, kGoesOnLimit)) << "round " << round << ": " << owed();
    std::uint64_t give = 0;
    {
      std::lock_guard lock(counts->mu);
      give = std::exchange(counts->owed, 0);
    }
    viewer->consume(*id, give);
  }
  const std::size_t held = peak.bytes();
  const std::uint64_t so_far = shown();
  ASSERT_TRUE(eventually([&] { return shown() > so_far; }, kGoesOnLimit));  // and on it goes
  EXPECT_LT(held, kProgramBound) << "the whole program held " << held << " bytes";
  std::printf("terminal flood: the program held at most %zu bytes above its start (host bound %zu)\n", held,
              kHostBound);

  link.reset();  // first, with every delivery
  std::lock_guard lock(ends_mu);
  viewer.reset();
  host.reset();
}

}  // namespace
}  // namespace quillory_core::terminal
