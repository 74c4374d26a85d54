// The host's file browser as a hostile viewer meets it: the handler on side
// b of the lossy session link over a fixture home folder, the viewer's Inbox
// and a recorder of FsEntries on side a.

#include "app/shared/fs_browse/browse.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/shared/files/inbox.h"
#include "base/json/json.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/file_sender.h"
#include "testing/files.h"
#include "testing/lossy_link.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"
#include "testing/ui_events.h"

namespace quillory::fs_browse {
namespace {

namespace data = wire::data;
using namespace std::chrono_literals;
using quillory_testing::LossyLink;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 60s, 2ms); }

using Events = quillory_testing::UiEvents;

class BrowseTest : public ::testing::Test {
 protected:
  BrowseTest() {
    home = fs::canonical(dir.path()) / "home";
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / "Documents");
    fs::create_directories(dir.path() / "other");
    quillory_testing::put_file(home / ".ssh" / "id_rsa", "KEY");
    quillory_testing::put_file(dir.path() / "other" / "outside.txt", "outside");
    const auto notes = quillory_testing::random_bytes(40'000, 5);
    notes_bytes.assign(notes.begin(), notes.end());
    quillory_testing::put_file(home / "Notes", notes_bytes);
    quillory_testing::put_file(home / "bad\x01name.txt", "ctl");
    fs::create_symlink("/etc/hosts", home / "hosts");
    fs::create_symlink(home / ".ssh", home / "keys");
  }
  void TearDown() override {
    stop();
    quillory_testing::expect_spools_released({spool.path(), saves.path()});
  }

  // The host's handler on side b, the viewer's steps on side a.
  void start(LossyLink::Options options = {}) {
    link.emplace(runtime.executor(), options);
    inbox.emplace(files::receive::InboxEnv{
        .peer = "7",
        .emit = [this](std::string_view n, std::string p) { viewer_events.add(n, std::move(p)); },
        .offer = [tx = link->a_sender()](wire::DataMsg m) mutable { (void)tx.try_send(std::move(m)); },
        .clipboard_seen = {},
        .clipboard_claim = {},
        .may_save = {},
        .announce_begin = true,
        .session_sid = std::nullopt,
        .save_dir = saves.path(),
        .spool = files::SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool.path()},
        .saves = &quillory_testing::save_limiter(),
        .limits = {},
        .executor = runtime.executor(),
        .clock = &rt::system_clock(),
    });
    handler = make_on_fs(FsSession{
        .outbox = link->b_sender(),
        .sends = &sends,
        .peer = "Viewer",
        .sid = 42,
        .emit = [this](std::string_view n, std::string p) { host_events.add(n, std::move(p)); },
        .executor = runtime.executor(),
        .secrets = secret_dirs(AppFolders{.home = home}),
        .jail = [h = home] { return HomeJail::at(h); },
    });
    link->start([this](wire::DataMsg m) { to_viewer(std::move(m)); }, [this](wire::DataMsg m) { handler(std::move(m)); });
  }
  void stop() {
    link.reset();
    handler = nullptr;
    inbox.reset();
  }
  ~BrowseTest() override { stop(); }

  void ask(wire::DataMsg m) { ASSERT_TRUE(link->a_sender().try_send(std::move(m))); }
  // Over a lossy link a request may be lost and then has no answer: the
  // viewer asks again, as its user would, until `answered` holds.
  bool ask_until(const data::FsGet& get, const std::function<bool()>& answered) {
    for (int k = 0; k < 10; ++k) {
      ask(wire::DataMsg(data::FsGet(get)));
      if (quillory_testing::eventually(answered, 3s, 2ms)) return true;
    }
    return false;
  }
  std::size_t begins_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& b : viewer_events.named("file-begin")) n += b["name"] == name;
    return n;
  }

  std::optional<data::FsEntries> listing(const std::string& path) {
    std::optional<data::FsEntries> out;
    eventually([&] {
      std::lock_guard lock(mu);
      for (const auto& l : listings)
        if (l.path == path) out = l;
      return out.has_value();
    });
    return out;
  }

  json::Value recv_named(const std::string& name) {
    json::Value found;
    eventually([&] {
      for (const auto& r : viewer_events.named("file-recv"))
        if (r["name"] == name) found = r;
      return !found.is_null();
    });
    return found;
  }

  quillory_testing::TempDir dir, saves, spool;
  fs::path home;
  std::string notes_bytes;
  file_send::Service sends;  // the host's, outliving the runtime's transfers
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "browse"}};
  Events viewer_events, host_events;
  std::mutex mu;
  std::vector<data::FsEntries> listings;  // guarded by mu
  std::optional<files::receive::Inbox> inbox;
  std::function<void(wire::DataMsg)> handler;
  std::optional<LossyLink> link;

 private:
  void to_viewer(wire::DataMsg m) {
    std::visit(quillory_base::Overload{
                   [&](data::FileBegin& b) { inbox->on_begin(b); },
                   [&](data::FileChunk& c) { inbox->on_chunk(std::move(c)); },
                   [&](data::FileEnd& e) { inbox->on_end(e); },
                   [&](data::FsEntries& e) {
                     std::lock_guard lock(mu);
                     listings.push_back(std::move(e));
                   },
                   [](auto&) {},
               },
               static_cast<wire::DataMsg::variant&>(m));
  }
};

TEST_F(BrowseTest, ListingsAnswerEveryRequestAndOnlyWithinTheHomeFolder) {
  start({.a_to_b = {.drop = 0.0}, .b_to_a = {.drop = 0.0}});
  struct Case {
    std::string path;
    bool empty;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"", false, "list"},        {"Documents/..", false, "list"}, {"../other", true, "list"},
      {"/etc", true, "list"},     {".ssh", true, "denied"},        {"keys", true, "denied"},
      {"Notes", true, "list"},    {"\x1b[31m", true, "list"},       {std::string(5000, 'a'), true, "list"},
  };
  for (const auto& c : cases) ask(wire::DataMsg(data::FsList{.path = c.path}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 20));
    auto l = listing(c.path);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->entries.empty(), c.empty);
    bool seen = false;
    for (const auto& a : host_events.named("fs-access")) {
      if (a["path"] != c.path) continue;
      seen = true;
      EXPECT_EQ(a["kind"], c.kind);
      EXPECT_EQ(a["sid"], 42);
      EXPECT_EQ(a["peer"], "Viewer");
    }
    EXPECT_TRUE(seen);
  }
  auto home_listing = listing("");
  std::vector<std::string> names;
  for (const auto& e : home_listing->entries) names.push_back(e.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".ssh"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Notes"), 1);
}

TEST_F(BrowseTest, DownloadsSendTheFileOrAnnounceAFailedOne) {
  start({.a_to_b = {.drop = 0.03}, .b_to_a = {.drop = 0.03, .duplicate = 0.02, .reorder = 0.03}});
  ASSERT_TRUE(ask_until(data::FsGet{.path = "Notes"}, [&] { return begins_named("Notes") > 0; }));
  auto notes = recv_named("Notes");
  ASSERT_FALSE(notes.is_null());
  EXPECT_EQ(notes["ok"], true);
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "Notes"), notes_bytes);

  struct Case {
    std::string path;
    std::string name;  // of the failed transfer
    std::string kind;
  };
  const std::vector<Case> failed = {
      {".ssh/id_rsa", "id_rsa", "denied"}, {"keys/id_rsa", "id_rsa", "denied"}, {"hosts", "hosts", "get"},
      {"../other/outside.txt", "outside.txt", "get"}, {"/etc/passwd", "passwd", "get"},
      {"Documents", "Documents", "get"},
  };
  // Each is announced as a one-chunk transfer whose chunk never comes: the
  // viewer's receiver never saves it.
  for (const auto& c : failed) {
    SCOPED_TRACE(c.path);
    const std::size_t before = begins_named(c.name);
    ASSERT_TRUE(ask_until(data::FsGet{.path = c.path}, [&] { return begins_named(c.name) > before; }));
    EXPECT_FALSE(fs::exists(saves.path() / c.name));
    bool seen = false;
    for (const auto& a : host_events.named("fs-access"))
      if (a["path"] == c.path) seen = a["kind"] == c.kind;
    EXPECT_TRUE(seen);
  }
  // A name with a control arrives under a safe name.
  const std::size_t begins = viewer_events.named("file-begin").size();
  ASSERT_TRUE(ask_until(data::FsGet{.path = "bad\x01name.txt"},
                        [&] { return viewer_events.named("file-begin").size() > begins; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : viewer_events.named("file-recv"))
      if (r["ok"] == true && r["name"] != "Notes") return true;
    return false;
  }));
  for (const auto& r : viewer_events.named("file-recv")) {
    const std::string name = r["name"];
    EXPECT_EQ(name.find('\x01'), std::string::npos);
  }
}

TEST_F(BrowseTest, ADownloadKeepsSendingTheCheckedFileWhenItsPathIsSwapped) {
  start();
  const auto big = quillory_testing::random_bytes(3'000'000, 8);
  quillory_testing::put_file(home / "Documents" / "big.bin", std::string(big.begin(), big.end()));
  ask(wire::DataMsg(data::FsGet{.path = "Documents/big.bin"}));
  ASSERT_TRUE(eventually([&] { return !viewer_events.named("file-progress").empty(); }));
  // The folder now leads outside, to a file of the same name.
  fs::rename(home / "Documents", home / "Documents.old");
  fs::create_directories(dir.path() / "other" / "docs");
  quillory_testing::put_file(dir.path() / "other" / "docs" / "big.bin", "outside");
  fs::create_symlink(dir.path() / "other" / "docs", home / "Documents");
  auto r = recv_named("big.bin");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "big.bin"), std::string(big.begin(), big.end()));
}

}  // namespace
}  // namespace quillory::fs_browse
