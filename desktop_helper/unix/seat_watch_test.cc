// The seat watch over a seat file in a folder of the test's own: each
// connection is one end of a socket pair, a thread of the test waits in it as
// a connection's loop would, the test is the app at the other end.
#include "desktop_helper/unix/seat_watch.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "testing/temp_dir.h"
#include "base/short_names.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;
using namespace quillory_base::short_names;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kHolder = 1000;
constexpr std::chrono::seconds kLimit{20};

void write_in_place(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::trunc) << text;
}

void rename_over(const fs::path& file, const std::string& text) {
  const fs::path next = file.parent_path() / ".seat0.next";
  std::ofstream(next) << text;
  fs::rename(next, file);
}

std::string seat_of(std::uint32_t uid) { return "ACTIVE=c1\nACTIVE_UID=" + std::to_string(uid) + "\n"; }

// The seat file "seat0", in a folder of its own, naming `uid` as the user.
struct SeatFile {
  explicit SeatFile(std::uint32_t uid) { write_in_place(file, seat_of(uid)); }
  quillory_testing::TempDir dir;
  const fs::path file = dir.path() / "seat0";
};

// One connection of kHolder, followed by `seats`, with its loop's read
// started on a thread of its own.
struct Connection {
  unix::Stream app, service;
  std::optional<unix::AdmittedPeer> client;
  std::optional<unix::SeatHold> held;
  std::future<std::expected<protocol::Request, unix::IoError>> read;

  explicit Connection(unix::SeatWatch& seats) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    app = unix::Stream(fds[0]);
    service = unix::Stream(fds[1]);
    auto peer = unix::AdmittedPeer::of(service, [] { return std::optional<std::uint32_t>(kHolder); });
    EXPECT_TRUE(peer) << peer.error().message();
    if (peer) client.emplace(std::move(*peer));
    held.emplace(seats.hold(service, kHolder));
  }
  void start_reading() {
    read = std::async(std::launch::async, [this] { return held->next(service, *client, kLimit); });
  }
  // What the app is told unasked after the service's end is dropped, as
  // the daemon drops it: "other_user | closed" and the like.
  std::string told() {
    held.reset();
    service.reset();
    std::string out;
    for (;;) {
      auto r = unix::recv<protocol::Reply>(app, kLimit);
      if (!out.empty()) out += " | ";
      if (!r)
        return out + (r.error().kind() == unix::ErrorKind::UnexpectedEof ? "closed" : r.error().message());
      const auto* err = std::get_if<protocol::Err>(&*r);
      out += err ? err->msg : protocol::write(*r);
    }
  }
  ~Connection() {
    app.reset();  // a read still waiting ends on the hang-up
    if (read.valid()) read.wait();
  }
};

TEST(SeatWatch, AChangeOfTheSeatEndsAWaitingReadOfEveryOtherUser) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"rewritten in place for another user", [](const fs::path& f) { write_in_place(f, seat_of(1001)); },
       true},
      {"renamed over for another user", [](const fs::path& f) { rename_over(f, seat_of(1001)); }, true},
      {"removed", [](const fs::path& f) { fs::remove(f); }, true},
      {"rewritten without a user", [](const fs::path& f) { write_in_place(f, "ACTIVE_UID=\n"); }, true},
      {"rewritten for the same user", [](const fs::path& f) { write_in_place(f, seat_of(kHolder)); }, false},
      {"renamed over for the same user", [](const fs::path& f) { rename_over(f, seat_of(kHolder)); }, false},
  };
  for (const auto& c : cases) {
    const SeatFile seat(kHolder);
    const fs::path& file = seat.file;
    auto seats = unix::SeatWatch::start(file);
    ASSERT_TRUE(seats) << seats.error().message();
    Connection conn(**seats);
    ASSERT_FALSE(conn.held->lost()) << c.name;
    conn.start_reading();
    c.change(file);
    if (c.lost) {
      auto r = conn.read.get();
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(unix::is_other_user(r.error())) << c.name << ": " << r.error().message();
      EXPECT_TRUE(conn.held->lost()) << c.name;
      EXPECT_EQ(conn.told(), "other_user | closed") << c.name;
    } else {
      // The read still waits, and takes what comes.
      ASSERT_TRUE(unix::send(conn.app, protocol::Request{protocol::State{}}));
      auto r = conn.read.get();
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, protocol::Request{protocol::State{}}) << c.name;
      EXPECT_FALSE(conn.held->lost()) << c.name;
    }
  }
}

// While the folder is missing the file is read at intervals; the folder's
// inotify watch is taken again once it is back, also after it was removed.
TEST(SeatWatch, AFolderThatComesLaterOrIsMadeAgainIsFollowed) {
  quillory_testing::TempDir dir;
  const fs::path folder = dir.path() / "seats";
  const fs::path file = folder / "seat0";
  auto seats = unix::SeatWatch::start(file);
  ASSERT_TRUE(seats) << seats.error().message();
  for (const std::uint32_t next : {1001u, 1002u}) {
    fs::create_directory(folder);
    write_in_place(file, seat_of(kHolder));
    Connection conn(**seats);
    ASSERT_FALSE(conn.held->lost()) << next;
    conn.start_reading();
    rename_over(file, seat_of(next));
    auto r = conn.read.get();
    ASSERT_FALSE(r) << next;
    EXPECT_TRUE(unix::is_other_user(r.error())) << next << ": " << r.error().message();
    EXPECT_EQ(conn.told(), "other_user | closed") << next;
    fs::remove_all(folder);
  }
}

// A change between admission and the hold is not missed: the hold reads the
// file itself, and its connection takes no request at all.
TEST(SeatWatch, AHoldOfAUserTheFileNoLongerNamesIsLostAtOnce) {
  const SeatFile seat(1001);
  auto seats = unix::SeatWatch::start(seat.file);
  ASSERT_TRUE(seats) << seats.error().message();
  Connection conn(**seats);
  EXPECT_TRUE(conn.held->lost());
  EXPECT_FALSE(unix::send(conn.app, protocol::Request{protocol::State{}}));  // its end reads no more
  conn.start_reading();
  auto r = conn.read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(unix::is_other_user(r.error())) << r.error().message();
  EXPECT_EQ(conn.told(), "other_user | closed");
}

// A connection whose peer does not read can block the service's write; the
// socket shut both ways after the answer's time ends that write too.
TEST(SeatWatch, AWriteBlockedByAPeerThatDoesNotReadEnds) {
  const SeatFile seat(kHolder);
  const fs::path& file = seat.file;
  auto seats = unix::SeatWatch::start(file);
  ASSERT_TRUE(seats) << seats.error().message();
  Connection conn(**seats);
  // The socket's buffer full, so that the next write waits for a reader.
  const std::string chunk(4096, 'x');
  while (::send(conn.service.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  auto write = std::async(std::launch::async, [&] {
    return unix::send(conn.service, protocol::Reply{protocol::Err{std::string(protocol::kOtherUser)}});
  });
  write_in_place(file, seat_of(1001));
  const bool ended = write.wait_for(kLimit) == std::future_status::ready;
  if (!ended) conn.app.reset();  // so that the write, and with it the test, can end
  ASSERT_TRUE(ended) << "the write still waits";
  auto w = write.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), std::errc::broken_pipe) << w.error().message();
  EXPECT_TRUE(conn.held->lost());
}

}  // namespace
