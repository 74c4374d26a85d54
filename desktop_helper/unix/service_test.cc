// The daemon end to end: quillory-service --daemon in a private mount and
// network namespace, clients forked from this test program (which
// service.conf allows) that drop to uid 1000 and chosen groups.
#include "desktop_helper/unix/service.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>

#include <fmt/ranges.h>

#include "desktop_helper/protocol/capture_test_support.h"
#include "desktop_helper/unix/admission.h"
#include "desktop_helper/unix/daemon.h"
#include "desktop_helper/unix/client.h"
#include "desktop_helper/unix/service_test_support.h"
#include "base/short_names.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
namespace client = quillory_desktop_helper::unix::client;
using namespace quillory_base::short_names;
using namespace quillory_desktop_helper::testing;
using namespace std::chrono_literals;

namespace {

// The next reply on `conn`, as a short text: "ok", "machine", "err <msg>",
// "closed" (the service closed without answering), or the error.
std::string next_answer(const unix::Stream& conn) {
  auto r = unix::recv<protocol::Reply>(conn, 20s);
  if (!r) {
    if (r.error().kind() == unix::ErrorKind::UnexpectedEof || r.error().code() == std::errc::connection_reset)
      return "closed";
    return "recv " + r.error().message();
  }
  if (const auto* e = std::get_if<protocol::Err>(&*r)) return "err " + e->msg;
  if (std::holds_alternative<protocol::MachineState>(*r)) return "machine";
  if (std::holds_alternative<protocol::Ok>(*r)) return "ok";
  return protocol::write(*r);
}

// What comes on `conn` without asking, up to its close, joined by " | ".
std::string until_closed(const unix::Stream& conn) {
  std::string out;
  for (int frames = 0; frames < 8; ++frames) {
    const std::string a = next_answer(conn);
    out += out.empty() ? a : " | " + a;
    if (a == "closed" || a.starts_with("recv ")) return out;
  }
  return out + " | more";
}

// What one request on `conn` drew, as a short text: "ok", "machine",
// "err <msg>", "closed" (the service closed without answering), or the error.
std::string ask(const unix::Stream& conn, const protocol::Request& request) {
  if (auto w = unix::send(conn, request); !w) {
    if (w.error().code() == std::errc::broken_pipe || w.error().code() == std::errc::connection_reset)
      return "closed";
    return "send " + w.error().message();
  }
  return next_answer(conn);
}

// A fresh connection, then one request per entry; the answers joined by " | ".
std::string session(const std::vector<protocol::Request>& requests) {
  auto conn = unix::connect(unix::kSocketPath);
  if (!conn) return "connect " + conn.error().message();
  std::string out;
  for (const auto& r : requests) {
    if (!out.empty()) out += " | ";
    out += ask(*conn, r);
  }
  return out;
}

const protocol::Request kInfo = protocol::MachineInfo{};

protocol::Request enroll_request(std::string token = "qlm_tok") {
  return protocol::MachineEnroll{"https://acct.example", std::move(token), "ann", true};
}

protocol::TunnelTarget target() { return {"123e4567-e89b-12d3-a456-426614174000", "127.0.0.1", 8080, false}; }

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = enter_service_namespace(kUser);
    ASSERT_TRUE(r) << r.error();
  }
  void start() { ASSERT_TRUE(daemon_.start()) << "no \"service: ready\""; }
  std::string as_user(const std::vector<protocol::Request>& requests, std::vector<gid_t> groups = {}) {
    return run_as(kUser, groups, [&] { return session(requests); });
  }
  // A socket peer process of uid 1000 (allowed unless `allowed` is false) whose connection the test speaks on.
  std::unique_ptr<PeerProcess> peer(PeerProcess::Options options = {}) {
    auto allowed = allow_socket_peer(QUILLORY_SOCKET_PEER);
    EXPECT_TRUE(allowed) << allowed.error();
    if (!allowed) return nullptr;
    if (options.program.empty()) options.program = *allowed;
    auto p = PeerProcess::start(options);
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }
  Daemon daemon_;
};

TEST_F(Service, StartsWithAPrivateStoreAndAnOpenSocket) {
  // A stale socket file of a crash is replaced.
  ASSERT_EQ(::mkdir(unix::service::kSocketDir, 0711), 0);
  std::ofstream(unix::kSocketPath) << "stale";
  start();
  struct stat st{};
  ASSERT_EQ(::stat(unix::kSocketPath, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(::stat(unix::service::kSocketDir, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);  // an existing directory keeps its mode
  EXPECT_EQ(::stat("/var/lib/quillory/identity.key", &st), 0);
  EXPECT_TRUE(daemon_.has_line("info service: ready version=0.1.72 machine="));
  const auto info = run_as(kUser, {}, [] {
    auto i = client::machine_info();
    return i ? i->public_key : "error " + i.error().message();
  });
  EXPECT_EQ(info.size(), 64u) << info;
  EXPECT_TRUE(daemon_.has_line("machine=" + info.substr(0, 16)));
}

TEST_F(Service, MakesTheSocketDirectoryWithMode0755) {
  start();
  struct stat st{};
  ASSERT_EQ(::stat(unix::service::kSocketDir, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Service, AdmitsOnlyProgramsOfTheAllowList) {
  start();
  const std::string self = self_exe();
  struct Case {
    std::string conf;
    mode_t mode;
    bool served;
  };
  const std::vector<Case> cases = {
      {"allow_exe=" + self + "\n", 0644, true},
      {"  allow_exe=  " + self + "  \n", 0600, true},
      {"allow_exe=/usr/bin/other\n", 0644, false},
      {"allow_exe=" + self + "\n", 0664, false},  // group-writable: ignored
      {"allow_exe=" + self + "\n", 0646, false},  // other-writable: ignored
      {"allow_exe=" + self.substr(1) + "\n", 0644, false},  // relative
      {"allow_exe =" + self + "\n", 0644, false},
      {"# allow_exe=" + self + "\n", 0644, false},
      {"allow_exe=/" + self + "\n", 0644, true},  // "//x" and "/x" are the same path
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_conf(c.conf, c.mode));
    EXPECT_EQ(as_user({kInfo}), c.served ? "machine" : "closed") << c.conf << " mode " << std::oct << c.mode;
  }
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=" + self + " is not the Quillory app"));
  // A configuration file that root does not own counts for nothing.
  ASSERT_TRUE(write_conf("allow_exe=" + self + "\n"));
  ASSERT_EQ(::chown(unix::kServiceConf, kUser, kUser), 0);
  EXPECT_EQ(as_user({kInfo}), "closed");
}

TEST_F(Service, OnlyTheUserOfTheActiveSeatIsServed) {
  start();
  struct Case {
    std::optional<std::string> seat;
    std::uint32_t uid;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"ACTIVE_UID=1000\n", kUser, "machine"},
      {"ACTIVE_UID= +1000 \nACTIVE_UID=1001\n", kUser, "machine"},  // the first line counts
      {"ACTIVE_UID=1001\n", kUser, "err other_user | closed"},
      {"ACTIVE_UID=1000\n", 0, "err other_user | closed"},  // root gets no exemption
      {"ACTIVE_UID=\n", kUser, "err other_user | closed"},
      {"ACTIVE_UID=\n", 0, "err other_user | closed"},
      {"ACTIVE_UID=one\n", kUser, "err other_user | closed"},
      {"ACTIVE=c1\n", kUser, "err other_user | closed"},
      {std::nullopt, kUser, "err other_user | closed"},
      {std::nullopt, 0, "err other_user | closed"},
      {"ACTIVE_UID=0\n", 0, "machine"},
  };
  for (const auto& c : cases) {
    if (c.seat) {
      ASSERT_TRUE(write_seat(*c.seat));
    } else {
      fs::remove(unix::kSeatFile);
    }
    const std::string where = c.seat.value_or("no seat file") + " uid " + std::to_string(c.uid);
    if (c.answer == "machine") {
      EXPECT_EQ(run_as(c.uid, {}, [] { return session({kInfo}); }), "machine") << where;
      continue;
    }
    // The refusal comes before any request is read: wait for it, then try one.
    const auto got = run_as(c.uid, {}, [] {
      auto conn = unix::connect(unix::kSocketPath);
      if (!conn) return "connect " + conn.error().message();
      auto first = unix::recv<protocol::Reply>(*conn, 20s);
      if (!first) return "recv " + first.error().message();
      const auto* e = std::get_if<protocol::Err>(&*first);
      return (e ? "err " + e->msg : protocol::write(*first)) + " | " + ask(*conn, kInfo);
    });
    EXPECT_EQ(got, c.answer) << where;
  }
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=uid 1000 is not the user of the screen"));
}

TEST_F(Service, AdministratorsEnrolOthersGetTheAdministratorText) {
  start();
  const std::string not_admin = "err " + std::string(unix::daemon::kNotAdmin);
  EXPECT_EQ(as_user({enroll_request(), kInfo, protocol::MachineHost{false},
                     protocol::TunnelTargets{{}}, protocol::MachineUnenroll{}},
                    {100}),
            not_admin + " | machine | " + not_admin + " | " + not_admin + " | ok");
  EXPECT_EQ(as_user({enroll_request("qlm_sekrit"), kInfo}, {100, kWheel}), "ok | machine");
  EXPECT_TRUE(daemon_.wait_for_line("service: enrolled by the app uid=1000 host=true"));
  const auto info = run_as(kUser, {}, [] {
    auto i = client::machine_info();
    if (!i) return "error " + i.error().message();
    return fmt::format("{} {} {}", i->enrolled, i->server.value_or("-"), i->user.value_or("-"));
  });
  EXPECT_EQ(info, "true https://acct.example ann");
  for (const auto& line : daemon_.lines()) EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
}

TEST_F(Service, TunnelTargetsNeedAnEnrolment) {
  start();
  EXPECT_EQ(as_user({protocol::TunnelTargets{{}}, protocol::TunnelTargets{{target()}}}, {kWheel}),
            "ok | err the computer is not enrolled");
  EXPECT_EQ(as_user({enroll_request(), protocol::TunnelTargets{{target()}}, kInfo}, {kWheel}), "ok | ok | machine");
  const auto tunnels = run_as(kUser, {}, [] {
    auto i = client::machine_info();
    return i ? std::to_string(i->tunnels) : i.error().message();
  });
  EXPECT_EQ(tunnels, "1");
}

TEST_F(Service, AfterAOneShotRequestOnlyMachineRequestsAreServed) {
  start();
  EXPECT_EQ(as_user({kInfo, protocol::MachineLease{}}), "machine | closed");
  EXPECT_EQ(as_user({kInfo, protocol::State{}}), "machine | closed");
  EXPECT_EQ(as_user({kInfo, enroll_request("bad.token")}, {kWheel}), "machine | closed");
  EXPECT_EQ(as_user({protocol::MachineUnenroll{}, kInfo, kInfo}), "ok | machine | machine");
}

TEST_F(Service, CaptureOnlyInH264AndBadRequestsClosed) {
  start();
  protocol::CaptureStart c = h264_capture();
  for (const char* codec : {"h265", "av1"}) {
    c.codec = codec;
    EXPECT_EQ(as_user({c, kInfo}), "err the KMS capture makes H.264 only | closed") << codec;
  }
  c.codec = "H264";
  EXPECT_EQ(as_user({c}), "closed");
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=a bad request"));
  // An H.264 capture goes to the KMS capture, which says that there is no
  // DRM card to capture (the device directory is empty here).
  ASSERT_TRUE(place_dri(false));
  c.codec = "h264";
  EXPECT_EQ(as_user({c}), "err no DRM device for the KMS capture: there is no /dev/dri/card0");
  // The privacy lock is served; an input session without /dev/uinput (and
  // without an X display) ends before any answer.
  EXPECT_EQ(as_user({protocol::PrivacyLock{}}), "ok");
  EXPECT_EQ(as_user({protocol::State{}}), "closed");
}

TEST_F(Service, ASilentClientIsClosedAfterFiveSeconds) {
  start();
  const auto got = run_as(kUser, {}, [] {
    auto conn = unix::connect(unix::kSocketPath);
    if (!conn) return conn.error().message();
    auto r = unix::recv<protocol::Reply>(*conn, 20s);  // waits for the service to give up
    return r ? protocol::write(*r) : std::string(r.error().kind() == unix::ErrorKind::UnexpectedEof ? "closed" : r.error().message());
  });
  EXPECT_EQ(got, "closed");
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=Resource temporarily unavailable"));
}

TEST_F(Service, ASeventeenthConnectionIsClosedAtOnceAndServedOnceOneEnds) {
  start();
  const auto got = run_as(kUser, {}, [] {
    std::vector<unix::Stream> idle;
    for (int i = 0; i < 16; ++i) {
      auto c = unix::connect(unix::kSocketPath);
      if (!c) return "connect " + c.error().message();
      idle.push_back(std::move(*c));
    }
    std::string out = session({kInfo});
    idle.pop_back();  // one of the sixteen hangs up; its slot frees soon after
    for (int attempt = 0; attempt < 400; ++attempt) {
      const std::string again = session({kInfo});
      if (again == "machine") return out + " then machine";
      if (again != "closed") return out + " then " + again;
    }
    return out + " then never served";
  });
  EXPECT_EQ(got, "closed then machine");
  EXPECT_TRUE(daemon_.wait_for_line("service: too many connections"));
}

// The frame of `request` as the socket carries it.
std::string framed(const protocol::Request& request) {
  const std::string json = protocol::write(request);
  const auto length = static_cast<std::uint32_t>(json.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  return frame + json;
}

// Sixteen clients that send their first frame a byte a second, each byte
// well inside the first-request time-out, hold every connection the daemon
// takes: the time-out is the frame's, so they are closed with their frames
// unfinished and a seventeenth is served.
TEST_F(Service, ClientsDrippingTheirFirstFrameAreClosedAndOthersServed) {
  start();
  const auto got = run_as(kUser, {}, [] {
    std::vector<unix::Stream> drips;
    for (int i = 0; i < unix::service::kMaxConnections; ++i) {
      auto c = unix::connect(unix::kSocketPath);
      if (!c) return "connect " + c.error().message();
      drips.push_back(std::move(*c));
    }
    const std::string frame = framed(kInfo);
    std::size_t open = drips.size();
    std::size_t sent = 0;
    for (; sent < frame.size() && open > 0; ++sent) {
      // A second's pause, in which a closed connection shows as readable.
      std::vector<pollfd> fds;
      for (const auto& d : drips) fds.push_back({d.get(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 1000);
      for (std::size_t i = 0; i < drips.size(); ++i) {
        if (!drips[i]) continue;
        char byte;
        if ((fds[i].revents != 0 && ::recv(drips[i].get(), &byte, 1, MSG_DONTWAIT) <= 0) ||
            ::send(drips[i].get(), &frame[sent], 1, MSG_NOSIGNAL) != 1) {
          drips[i].reset();
          --open;
        }
      }
    }
    if (open > 0) return fmt::format("{} of the dripping clients still open with {} of {} bytes sent", open, sent,
                                     frame.size());
    for (int attempt = 0; attempt < 400; ++attempt) {
      const std::string again = session({kInfo});
      if (again != "closed") return "closed, then " + again;
    }
    return std::string("closed, then never served");
  });
  EXPECT_EQ(got, "closed, then machine");
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=Resource temporarily unavailable"));
}

// Once the process that was admitted has exited, whoever holds its
// connection is not served: the pid may be another process's by then.
TEST_F(Service, ARequestAfterTheAdmittedProcessExitedClosesTheConnection) {
  start();
  struct Case {
    protocol::Request first;
    std::string answer;
    protocol::Request next;
  };
  const std::vector<Case> cases = {
      {kInfo, "machine", enroll_request()},
      {kInfo, "machine", kInfo},
      {protocol::MachineLease{}, R"({"r":"machine_key")", protocol::State{}},
  };
  for (const auto& c : cases) {
    auto p = peer({.groups = {kWheel}});
    ASSERT_TRUE(p);
    EXPECT_EQ(ask(p->conn(), c.first).substr(0, c.answer.size()), c.answer) << protocol::write(c.first);
    p->end();
    EXPECT_EQ(ask(p->conn(), c.next), "closed") << protocol::write(c.next);
  }
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=the peer process changed"));
  const auto enrolled = run_as(kUser, {}, [] {
    auto i = client::machine_info();
    return i ? std::string(i->enrolled ? "enrolled" : "not enrolled") : i.error().message();
  });
  EXPECT_EQ(enrolled, "not enrolled");
}

TEST_F(Service, AClientWithALoaderPreloadOrAuditLibraryIsRefused) {
  start();
  struct Case {
    std::vector<std::string> env;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{}, "machine"},
      {{"LD_PRELOAD=libm.so.6"}, "closed"},
      {{"HOME=/", "LD_AUDIT=libm.so.6"}, "closed"},
      {{"LD_PRELOAD="}, "machine"},  // set, but to nothing: no library
      {{"XLD_PRELOAD=libm.so.6", "LD_PRELOADX=libm.so.6"}, "machine"},
  };
  for (const auto& c : cases) {
    auto p = peer({.env = c.env});
    ASSERT_TRUE(p);
    EXPECT_EQ(ask(p->conn(), kInfo), c.answer) << fmt::format("{}", fmt::join(c.env, " "));
  }
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=the peer process sets LD_PRELOAD"));
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=the peer process sets LD_AUDIT"));
}

// An allowed program that connects and then runs another program in its
// place (the connection inherited) is not served that program's requests.
TEST_F(Service, AClientWhoseProgramChangedBeforeItsFirstRequestIsRefused) {
  start();
  auto allowed = allow_socket_peer(QUILLORY_SOCKET_PEER);
  ASSERT_TRUE(allowed) << allowed.error();
  auto other = reachable_copy(QUILLORY_SOCKET_PEER, "other");
  ASSERT_TRUE(other) << other.error();
  {
    auto p = peer({.then_exec = *allowed});  // the same program again
    ASSERT_TRUE(p);
    EXPECT_EQ(ask(p->conn(), kInfo), "machine");
  }
  auto p = peer({.then_exec = *other});
  ASSERT_TRUE(p);
  EXPECT_EQ(ask(p->conn(), kInfo), "closed");
  // Seen after the first frame, or at admission when that came late.
  ASSERT_TRUE(daemon_.wait_for_line("service: a connection ended error="));
  EXPECT_TRUE(daemon_.has_line("error=the peer process changed") ||
              daemon_.has_line("error=" + other->string() + " is not the Quillory app"));
}

// What a fresh connection of `uid` is told before it asks anything, up to its close.
std::string unasked(std::uint32_t uid) {
  return run_as(uid, {}, [] {
    auto conn = unix::connect(unix::kSocketPath);
    return conn ? until_closed(*conn) : "connect " + conn.error().message();
  });
}

// The seat goes from uid 1000 to 1001 while 1000 holds as many connections
// as one user may, of every kind, none of which sends anything from then on:
// each is ended, with `err` "other_user" but for the privacy lock, whose
// answers are `state` alone. 1001 is refused before the switch
// only for not being the seat's user, never for want of a connection, and is
// served at once after it.
TEST_F(Service, EveryConnectionOfAUserWhoLostTheSeatEndsAndTheNewUserIsServed) {
  start();
  struct Kind {
    std::string name;
    std::optional<protocol::Request> first;
    std::string answer;  // the start of the answer to `first`
    std::string ended;   // what comes unasked after the switch
  };
  // The connections still waiting for their first request come last, well
  // inside the first-request time-out when the seat changes.
  const std::vector<Kind> kinds = {
      {"a lease", protocol::MachineLease{}, R"({"r":"machine_key")", "err other_user | closed"},
      {"a privacy lock", protocol::PrivacyLock{}, "ok", "closed"},
      {"machine requests", kInfo, "machine", "err other_user | closed"},
      {"no first request yet", std::nullopt, "", "err other_user | closed"},
  };
  auto program = allow_socket_peer(QUILLORY_SOCKET_PEER);  // once: a copy that runs cannot be written
  ASSERT_TRUE(program) << program.error();
  std::vector<std::pair<const Kind*, std::unique_ptr<PeerProcess>>> held;
  for (const auto& kind : kinds) {
    for (int i = 0; i < unix::service::kMaxConnections / static_cast<int>(kinds.size()); ++i) {
      auto started = PeerProcess::start({.program = *program});
      ASSERT_TRUE(started) << started.error();
      auto p = std::move(*started);
      if (kind.first) {
        ASSERT_EQ(ask(p->conn(), *kind.first).substr(0, kind.answer.size()), kind.answer) << kind.name;
      }
      held.emplace_back(&kind, std::move(p));
    }
  }
  ASSERT_EQ(held.size(), static_cast<std::size_t>(unix::service::kMaxConnections));
  EXPECT_EQ(unasked(1001), "err other_user | closed");
  ASSERT_TRUE(write_seat("ACTIVE_UID=1001\n"));
  for (const auto& [kind, p] : held) EXPECT_EQ(until_closed(p->conn()), kind->ended) << kind->name;
  EXPECT_EQ(run_as(1001, {}, [] { return session({kInfo}); }), "machine");
  EXPECT_TRUE(daemon_.wait_for_line("service: a lease ended uid=1000 leases=0"));
  EXPECT_TRUE(daemon_.wait_for_line("info service: privacy mode ended, the local input is free"));
  EXPECT_TRUE(daemon_.wait_for_line("service: a connection ended error=uid 1000 is not the user of the screen"));
}

}  // namespace
