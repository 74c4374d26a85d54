#include "core/terminal/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/terminal/client.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/lossy_link.h"
#include "testing/procfs.h"
#include "testing/temp_dir.h"

namespace quillory_core::terminal {
namespace {

namespace data = quillory_core::service::wire::data;
namespace wire = quillory_core::service::wire;
using client::ClientEvent;
using client::ClientHandle;
using host::HostEvent;
using host::TerminalHost;
using quillory_testing::LinkProfile;
using quillory_testing::LossyLink;
using quillory_testing::eventually;
using namespace std::chrono_literals;

// Long enough for a loaded machine to move a lossy transfer.
constexpr auto kSlowLimit = std::chrono::milliseconds(30000);

// What the callbacks saw; shared with them, so it outlives every task.
struct Seen {
  std::mutex mu;  // guards everything below
  std::vector<ClientEvent> client;
  std::vector<HostEvent> host;
  std::vector<wire::DataMsg> to_viewer, to_host;
  std::map<std::uint32_t, std::string> output;
  std::map<std::uint32_t, std::uint64_t> unconsumed;  // output the test has not given back
  std::optional<std::string> refusal;                  // the policy's answer

  void on_client(ClientEvent e) {
    std::lock_guard lock(mu);
    if (const auto* d = std::get_if<ClientEvent::Data>(&e.event)) {
      output[d->id].append(d->bytes.begin(), d->bytes.end());
      unconsumed[d->id] += d->bytes.size();
    }
    client.push_back(std::move(e));
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu);
    return f(*this);
  }
  std::string output_of(std::uint32_t id) {
    return with([&](Seen& s) { return s.output[id]; });
  }
  std::vector<ClientEvent> client_events() {
    return with([](Seen& s) { return s.client; });
  }
  std::vector<HostEvent> host_events() {
    return with([](Seen& s) { return s.host; });
  }
  template <class T>
  std::vector<T> sent_to_viewer() {
    return with([](Seen& s) {
      std::vector<T> out;
      for (const auto& m : s.to_viewer)
        if (const auto* x = std::get_if<T>(&m)) out.push_back(*x);
      return out;
    });
  }
  template <class T>
  std::size_t sent_to_host() {
    return with([](Seen& s) {
      std::size_t n = 0;
      for (const auto& m : s.to_host) n += std::holds_alternative<T>(m) ? 1 : 0;
      return n;
    });
  }
};

// The shell of every terminal: /bin/sh running `script` at home in `home`.
host::Spawn shell(const std::string& script, const std::filesystem::path& home, rt::Clock& clock) {
  return [=, &clock](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake) {
    return pty::PtyProc::spawn(pty::ShellSpec{"/bin/sh", {"-c", script}, {{"HOME", home.string()}}, home.string()},
                               cols, rows, std::move(wake), clock);
  };
}

struct RigOptions {
  LinkProfile link{};
  bool sealed = true;
  rt::Clock* clock = nullptr;
  bool with_host = true;
  std::string script = "cat";
  host::Spawn spawn{};  // instead of the script
  // What a missing host answers (the link's far side with no host on it).
  std::function<std::vector<wire::DataMsg>(const wire::DataMsg&)> raw_host{};
};

// A viewer's client and a host over a lossy link, with real shells.
class Rig {
 public:
  explicit Rig(RigOptions o = {}) : clock_(o.clock != nullptr ? *o.clock : rt::system_clock()) {
    link_.emplace(runtime_.executor(), LossyLink::Options{.a_to_b = o.link,
                                                          .b_to_a = o.link,
                                                          .sealed = o.sealed,
                                                          .clock = o.clock});
    auto seen = seen_;
    if (o.with_host) {
      host::HostConfig config{
          .policy = [seen] { return seen->with([](Seen& s) { return s.refusal; }); },
          .spawn = o.spawn ? o.spawn : shell(o.script, home_.path(), clock_),
          .event = [seen](HostEvent e) { seen->with([&](Seen& s) { s.host.push_back(std::move(e)); }); }};
      host_.emplace(TerminalHost::start(runtime_.executor(), std::move(config), link_->b_sender(), clock_));
    }
    client_.emplace(ClientHandle::start(runtime_.executor(), link_->a_sender(),
                                        [seen](ClientEvent e) { seen->on_client(std::move(e)); }, clock_));
    auto raw_host = o.raw_host;
    auto host_side = link_->b_sender();
    link_->start(
        [this](wire::DataMsg m) {
          seen_->with([&](Seen& s) { s.to_viewer.push_back(m); });
          std::lock_guard lock(ends_mu_);
          if (client_) client_->on_msg(std::move(m));
        },
        [this, raw_host, host_side](wire::DataMsg m) mutable {
          seen_->with([&](Seen& s) { s.to_host.push_back(m); });
          std::lock_guard lock(ends_mu_);
          if (host_) {
            host_->on_msg(std::move(m));
          } else if (raw_host) {
            for (auto& answer : raw_host(m)) (void)host_side.try_send(std::move(answer));
          }
        });
  }
  ~Rig() {
    link_.reset();
    std::lock_guard lock(ends_mu_);
    client_.reset();
    host_.reset();
  }

  ClientHandle& client() { return *client_; }
  Seen& seen() { return *seen_; }
  LossyLink& link() { return *link_; }
  rt::Clock& clock() { return clock_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // What the viewer would send itself, as raw messages to the host (waiting
  // for room behind what the client sends).
  void send_to_host(const wire::DataMsg& m) {
    auto tx = link_->a_sender();
    ASSERT_TRUE(eventually([&] { return tx.try_send(m).has_value(); }));
  }
  void drop_host() {
    std::lock_guard lock(ends_mu_);
    host_.reset();
  }
  // Gives back the credit of all output shown so far, as the terminal page does.
  void consume_all() {
    const auto owed = seen_->with([](Seen& s) { return std::exchange(s.unconsumed, {}); });
    for (const auto& [id, n] : owed) client_->consume(id, n);
  }

 private:
  rt::Runtime runtime_{{.worker_threads = 2, .name = "term"}};
  quillory_testing::TempDir home_;
  rt::Clock& clock_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::mutex ends_mu_;  // guards host_ and client_ against the deliveries
  std::optional<TerminalHost> host_;
  std::optional<ClientHandle> client_;
  std::optional<LossyLink> link_;  // last: it goes first, with every delivery
};

bool has_closed(const std::vector<ClientEvent>& events, std::uint32_t id, const std::string& reason) {
  return std::find(events.begin(), events.end(), ClientEvent{ClientEvent::Closed{id, reason}}) != events.end();
}

bool host_saw(const std::vector<HostEvent>& events, const HostEvent& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

TEST(Terminal, AShellsOutputArrivesAndItsExitCloses) {
  Rig rig({.script = "printf hi"});
  const auto id = rig.client().open(80, 24);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(eventually([&] { return has_closed(rig.seen().client_events(), *id, "exit:0"); }));
  const auto events = rig.seen().client_events();
  EXPECT_EQ(events.front(), ClientEvent{ClientEvent::Opened{*id}});
  EXPECT_EQ(rig.seen().output_of(*id), "hi");
  ASSERT_TRUE(eventually([&] { return host_saw(rig.seen().host_events(), {HostEvent::Closed{*id, "exit:0"}}); }));
  EXPECT_EQ(rig.seen().host_events().front(), HostEvent{HostEvent::Opened{*id}});
}

TEST(Terminal, TheUsersLoginShellRunsCommandsAndReportsItsExit) {
  quillory_testing::TempDir home;
  quillory_testing::ScopedEnv shell_env("SHELL", "/bin/sh"), home_env("HOME", home.path().string()),
      env("ENV", std::nullopt);
  Rig rig({.spawn = [](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake) {
    return pty::PtyProc::spawn(pty::ShellSpec::user_shell(), cols, rows, std::move(wake));
  }});
  const auto id = rig.client().open(80, 24);
  ASSERT_TRUE(id);
  const std::string command = "printf 'h%s\\n' i; stty size; exit 3\n";
  EXPECT_EQ(rig.client().write(*id, std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size())),
            command.size());
  ASSERT_TRUE(eventually([&] { return has_closed(rig.seen().client_events(), *id, "exit:3"); }));
  const std::string out = rig.seen().output_of(*id);
  EXPECT_NE(out.find("hi\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("24 80\r\n"), std::string::npos) << out;
}

TEST(Terminal, OutputArrivesByteForByteOverALossyLink) {
  Rig rig({.link = {.drop = 0.05, .duplicate = 0.02, .reorder = 0.05, .jitter = 2ms, .max_frame = std::size_t{1200}},
           .script = "seq 1 20000"});
  std::string expected;
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\r\n";
  const auto id = rig.client().open(80, 24);
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually(
      [&] {
        rig.consume_all();
        return has_closed(rig.seen().client_events(), *id, "exit:0");
      },
      kSlowLimit));
  EXPECT_EQ(rig.seen().output_of(*id), expected);
  // The run met loss: one way alone carries too few frames for that to be
  // certain (about one seed in a hundred dropped none of the host's).
  EXPECT_GT(rig.link().stats(LossyLink::Side::A).dropped + rig.link().stats(LossyLink::Side::B).dropped, 0u);
}

TEST(Terminal, AFifthTerminalIsRefusedAndAfterOneEndsANewIdOpens) {
  Rig rig;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(*rig.client().open(80, 24));
  EXPECT_EQ(rig.client().open(80, 24), std::unexpected(std::string("limit")));  // the client's own limit
  ASSERT_TRUE(eventually([&] { return rig.seen().host_events().size() == 4; }));
  rig.send_to_host(data::TermOpen{900, 80, 24});  // a fifth, past the client
  ASSERT_TRUE(eventually([&] { return host_saw(rig.seen().host_events(), {HostEvent::Refused{900, "limit"}}); }));
  EXPECT_EQ(rig.seen().sent_to_viewer<data::TermClose>(), (std::vector<data::TermClose>{{900, 0, "limit"}}));
  rig.client().close(ids[0]);
  ASSERT_TRUE(eventually([&] { return host_saw(rig.seen().host_events(), {HostEvent::Closed{ids[0], "closed"}}); }));
  std::optional<std::uint32_t> more;  // once the client has let the closed one go too
  ASSERT_TRUE(eventually([&] {
    if (auto r = rig.client().open(80, 24)) more = *r;
    return more.has_value();
  }));
  ASSERT_TRUE(eventually([&] { return host_saw(rig.seen().host_events(), {HostEvent::Opened{*more}}); }));
}

TEST(Terminal, AnOpenOfAnIdUsedBeforeIsAnsweredClosedWithoutAnEvent) {
  Rig rig;
  const auto id = rig.client().open(80, 24);
  ASSERT_TRUE(eventually([&] { return host_saw(rig.seen().host_events(), {HostEvent::Opened{*id}}); }));
  rig.send_to_host(data::TermOpen{*id, 80, 24});  // while it runs: acknowledged only
  rig.client().close(*id);
  ASSERT_TRUE(eventually([&] { return has_closed(rig.seen().client_events(), *id, "closed"); }));
  ASSERT_TRUE(eventually([&] { return rig.seen().host_events().size() == 2; }));
  rig.send_to_host(data::TermOpen{*id, 80, 24});
  ASSERT_TRUE(eventually([&] {
    const auto closes = rig.seen().sent_to_viewer<data::TermClose>();
    return std::find(closes.begin(), closes.end(), data::TermClose{*id, 0, "closed"}) != closes.end();
  }));
  EXPECT_EQ(rig.seen().host_events().size(), 2u);  // no event for it
}

TEST(Terminal, ASessionMayUseOneThousandTwentyFourIdsThenEveryNewOneIsRefusedWithLimit) {
  Rig rig({.spawn = [](std::uint16_t, std::uint16_t, std::shared_ptr<rt::Notify>) {
    return std::expected<pty::PtyProc, std::string>(std::unexpected("No such file or directory"));
  }});
  constexpr std::uint32_t kBatch = 256;  // well inside the host's inbound queue
  for (std::uint32_t first = 1; first <= 1024; first += kBatch) {
    for (std::uint32_t id = first; id < first + kBatch; ++id) {
      rig.send_to_host(data::TermOpen{id, 80, 24});
    }
    ASSERT_TRUE(eventually([&] { return rig.seen().host_events().size() == first + kBatch - 1; }));
  }
  const auto events = rig.seen().host_events();
  EXPECT_EQ(events.back(), (HostEvent{HostEvent::Refused{1024, "spawn:No such file or directory"}}));
  rig.send_to_host(data::TermOpen{5000, 80, 24});
  ASSERT_TRUE(eventually([&] { return rig.seen().host_events().size() == 1025; }));
  EXPECT_EQ(rig.seen().host_events().back(), (HostEvent{HostEvent::Refused{5000, "limit"}}));
  rig.send_to_host(data::TermOpen{1, 80, 24});  // used: "closed", no event
  ASSERT_TRUE(eventually([&] {
    const auto closes = rig.seen().sent_to_viewer<data::TermClose>();
    return closes.back() == data::TermClose{1, 0, "closed"};
  }));
}

TEST(Terminal, AShellThatCannotStartIsRefusedWithSpawnAndTheSystemsText) {
  Rig rig({.spawn = [](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<rt::Notify> wake) {
    return pty::PtyProc::spawn(pty::ShellSpec{"/nonexistent/quillory-shell", {}, {}, std::nullopt}, cols, rows,
                               std::move(wake));
  }});
  const auto id = rig.client().open(80, 24);
  const std::string reason = "spawn:No such file or directory";
  ASSERT_TRUE(eventually([&] { return has_closed(rig.seen().client_events(), *id, reason); }));
  EXPECT_EQ(rig.seen().client_events(), (std::vector<ClientEvent>{{ClientEvent::Closed{*id, reason}}}));
  EXPECT_EQ(rig.seen().host_events(), (std::vector<HostEvent>{{HostEvent::Refused{*id, reason}}}));
}

TEST(Terminal, APolicyThatTurnsToRefusingClosesEveryTerminalAtTheNextCheck) {
  rt::ManualClock clock;
  Rig rig({.sealed = false, .clock = &clock});
  const auto a = rig.client().open(80, 24);
  const auto b = rig.client().open(80, 24);
  ASSERT_TRUE(eventually([&] { return rig.seen().client_events().size() == 2; }));  // both opened
  rig.seen().with([](Seen& s) { s.refusal = "view-only"; });
  for (int ms = 0; ms < 250; ms += 5) clock.advance(5ms);
  ASSERT_TRUE(eventually([&] {
    const auto events = rig.seen().client_events();
    return has_closed(events, *a, "view-only") && has_closed(events, *b, "view-only");
  }));
  // Each side's close is answered; the host reports both with the policy's text.
  ASSERT_TRUE(eventually([&] {
    clock.advance(5ms);
    const auto events = rig.seen().host_events();
    return host_saw(events, {HostEvent::Closed{*a, "view-only"}}) && host_saw(events, {HostEvent::Closed{*b, "view-only"}});
  }));
}

TEST(Terminal, ASilentHostGetsTheOpenEveryHalfSecondAndTheClientGivesUpAtTenSeconds) {
  rt::ManualClock clock;
  Rig rig({.sealed = false, .clock = &clock, .with_host = false});
  const auto id = rig.client().open(80, 24);
  ASSERT_TRUE(id);
  for (std::size_t due = 1; due <= 20; ++due) {
    ASSERT_TRUE(eventually([&] { return rig.seen().sent_to_host<data::TermOpen>() == due; })) << due;
    clock.advance(500ms);
  }
  ASSERT_TRUE(eventually([&] { return !rig.seen().client_events().empty(); }));
  EXPECT_EQ(rig.seen().client_events(), (std::vector<ClientEvent>{{ClientEvent::Closed{*id, "no-answer"}}}));
  EXPECT_EQ(rig.seen().sent_to_host<data::TermOpen>(), 20u);
}

TEST(Terminal, AResizeGoesToTheHostThreeTimes) {
  rt::ManualClock clock;
  // A host that only acknowledges the open.
  Rig rig({.sealed = false, .clock = &clock, .with_host = false, .raw_host = [](const wire::DataMsg& m) {
             std::vector<wire::DataMsg> answer;
             if (const auto* open = std::get_if<data::TermOpen>(&m))
               answer.push_back(data::TermAck{open->id, 0, {}, 32});
             return answer;
           }});
  const auto id = rig.client().open(80, 24);
  ASSERT_TRUE(eventually([&] { return !rig.seen().client_events().empty(); }));
  rig.client().resize(*id, 100, 40);
  for (std::size_t due = 1; due <= 3; ++due) {
    ASSERT_TRUE(eventually([&] { return rig.seen().sent_to_host<data::TermResize>() == due; })) << due;
    clock.advance(1000ms);
  }
  for (int i = 0; i < 3; ++i) clock.advance(1000ms);
  EXPECT_EQ(rig.seen().sent_to_host<data::TermResize>(), 3u);
}

TEST(Terminal, DroppingTheHostStopsEveryShellAndReportsSession) {
  Rig rig({.script = "echo started; exec sleep 1000"});
  const auto a = rig.client().open(80, 24);
  const auto b = rig.client().open(80, 24);
  ASSERT_TRUE(eventually([&] {
    return rig.seen().output_of(*a).find("started") != std::string::npos &&
           rig.seen().output_of(*b).find("started") != std::string::npos;
  }));
  const auto sleepers = quillory_testing::children();  // the two shells, now sleep
  ASSERT_EQ(sleepers.size(), 2u);
  rig.drop_host();
  ASSERT_TRUE(eventually([&] {
    const auto events = rig.seen().host_events();
    return host_saw(events, {HostEvent::Closed{*a, "session"}}) && host_saw(events, {HostEvent::Closed{*b, "session"}});
  }));
  for (pid_t p : sleepers) EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(p); }));
}

TEST(Terminal, ACloseForAnUnknownTerminalIsAcknowledgedOneAbove) {
  Rig rig;
  rig.send_to_host(data::TermClose{77, 7, "bye"});
  ASSERT_TRUE(eventually([&] { return !rig.seen().sent_to_viewer<data::TermAck>().empty(); }));
  EXPECT_EQ(rig.seen().sent_to_viewer<data::TermAck>().front(), (data::TermAck{77, 8, {}, 0}));
}

TEST(Terminal, ATwoMebibyteWriteTakesOneMebibyteAndTheShellGetsAllOfIt) {
  Rig rig({.script = "stty -echo; wc -c"});
  const auto id = rig.client().open(80, 24);
  ASSERT_TRUE(eventually([&] { return !rig.seen().client_events().empty(); }));
  std::vector<std::uint8_t> paste(2 << 20, 'x');
  for (std::size_t i = 4095; i < paste.size(); i += 4096) paste[i] = '\n';  // lines the terminal takes
  EXPECT_EQ(rig.client().write(*id, paste), 1048576u);
  const std::uint8_t end_of_input[] = {4};
  ASSERT_TRUE(eventually(
      [&] {
        rig.consume_all();
        return rig.client().write(*id, end_of_input) == 1;  // queued once the paste has moved on
      },
      kSlowLimit));
  ASSERT_TRUE(eventually(
      [&] {
        rig.consume_all();
        return has_closed(rig.seen().client_events(), *id, "exit:0");
      },
      kSlowLimit));
  EXPECT_NE(rig.seen().output_of(*id).find("1048576"), std::string::npos) << rig.seen().output_of(*id);
}

}  // namespace
}  // namespace quillory_core::terminal
