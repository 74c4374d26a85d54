// The host's file handler of one session over the lossy session link: a
// scripted viewer sends files, the handler receives, saves and reports them,
// under the session's files right and the clipboard's claims.

#include "app/host/hosting/handlers/file_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/shared/clipboard/pull.h"
#include "base/json/json.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/file_sender.h"
#include "testing/files.h"
#include "testing/lossy_link.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"

namespace quillory::host::handlers {
namespace {

namespace wire = quillory_core::service::wire;
using namespace std::chrono_literals;
using quillory_testing::FileSender;
using quillory_testing::LossyLink;
using quillory_testing::random_bytes;

constexpr std::uint64_t kSid = 31;

bool eventually(const std::function<bool()>& pred) { return quillory_testing::eventually(pred, 30s, 2ms); }

// A clipboard pull per claimed id, recording how it was finished.
struct Clipboard {
  struct Pull final : files::receive::Claim {
    explicit Pull(Clipboard& c, std::uint32_t i) : clip(c), id(i) {}
    void finish(std::optional<files::DiskChunks> spool, std::uint64_t bytes) override {
      std::string content;
      if (spool) {
        auto order = spool->read_chunks();
        for (const auto& c : order ? *order : std::vector<files::DiskChunk>{}) {
          std::vector<std::uint8_t> part;
          if (spool->read_chunk(c, part)) content.append(part.begin(), part.end());
        }
      }
      std::lock_guard lock(clip.mu);
      clip.finished.emplace_back(id, bytes, std::move(content));
    }
    Clipboard& clip;
    std::uint32_t id;
  };

  ClipboardTransfers hooks(FileOutbox session) {
    return {.seen = [this](std::uint32_t id, std::optional<std::uint64_t>) { return waits(id); },
            .expects = [this, session](const FileOutbox& outbox, std::uint32_t id) {
              return waits(id) && outbox == session;
            },
            .claim = [this, session](const FileOutbox& outbox,
                                     std::uint32_t id) -> std::shared_ptr<files::receive::Claim> {
              std::lock_guard lock(mu);
              if (!claimable.contains(id) || !(outbox == session)) return nullptr;
              claimable.erase(id);
              return std::make_shared<Pull>(*this, id);
            }};
  }
  bool waits(std::uint32_t id) {
    std::lock_guard lock(mu);
    return waiting.contains(id);
  }
  std::size_t finished_count() {
    std::lock_guard lock(mu);
    return finished.size();
  }

  std::mutex mu;
  std::set<std::uint32_t> waiting;    // guarded by mu: ids a pull waits for
  std::set<std::uint32_t> claimable;  // guarded by mu: the pull still takes it at its end
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::string>> finished;  // guarded by mu
};

class FileHandlerTest : public ::testing::Test {
 protected:
  FileHandlerTest() {
    std::lock_guard lock(state.connections_mu);
    state.connections.emplace(kSid, state::ConnInfo::admitted("Laptop", false, false));
  }
  void TearDown() override {
    link.reset();
    quillory_testing::expect_spools_released({saves.path(), spool.path()}, quillory_testing::spool_budgets(), state.saves);
  }
  // The link and the handler on its side b, the scripted viewer on side a.
  void start(LossyLink::Options options = {}, std::optional<ClipboardTransfers> hooks = std::nullopt) {
    link.emplace(runtime.executor(), options);
    sender.emplace(runtime.executor(), link->a_sender());
    on_file = make_on_file({.state = &state,
                            .sid = kSid,
                            .peer = "Laptop",
                            .outbox = link->b_sender(),
                            .emit = [this](std::string_view n, std::string p) { record(n, std::move(p)); },
                            .executor = runtime.executor(),
                            .clock = &rt::system_clock(),
                            .clipboard = hooks ? *hooks : clipboard.hooks(link->b_sender()),
                            .save_dir = saves.path(),
                            .spool = files::SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool.path()}});
    link->start([this](wire::DataMsg m) {
                  if (auto* get = std::get_if<wire::data::ClipGet>(&m); get && on_get) on_get(*get);
                  sender->on_msg(std::move(m));
                },
                [this](wire::DataMsg m) { on_file(std::move(m)); });
  }
  void record(std::string_view name, std::string payload) {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), json::Value::parse(payload));
  }
  std::vector<json::Value> named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<json::Value> out;
    for (const auto& [n, v] : events)
      if (n == name) out.push_back(v);
    return out;
  }
  void no_files() {
    std::lock_guard lock(state.connections_mu);
    state.connections.at(kSid).no_files = true;
  }
  std::size_t saved_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(saves.path()), {}));
  }

  clipboard::xfer::Slots transfers;  // the host's claim table; outlives the runtime
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "files"}};
  state::AppState state;
  quillory_testing::TempDir saves;
  quillory_testing::TempDir spool;
  Clipboard clipboard;
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> events;  // guarded by mu
  std::function<void(wire::DataMsg)> on_file;
  std::function<void(const wire::data::ClipGet&)> on_get;  // the viewer's answer to the host's pulls
  // The link goes first: it delivers to the sender and the handler.
  std::optional<FileSender> sender;
  std::optional<LossyLink> link;
};

TEST_F(FileHandlerTest, ReceivedFilesAreSavedUnderFreeNamesAndNotedInTheSession) {
  start({.a_to_b = {.drop = 0.03, .duplicate = 0.02, .reorder = 0.03}, .b_to_a = {.drop = 0.03}});
  const auto first = random_bytes(100'000, 1);
  const auto second = random_bytes(2'000, 2);
  sender->send_file(1, "../../report.pdf", first);
  sender->send_file(2, "report.pdf", second);
  ASSERT_TRUE(eventually([&] { return named("file-recv").size() == 2 && named("session").size() == 2; }));
  std::map<std::uint32_t, json::Value> recv;
  for (const auto& e : named("file-recv")) recv[e["xferId"]] = e;
  std::set<std::string> names;
  for (std::uint32_t id : {1u, 2u}) {
    SCOPED_TRACE(id);
    const auto& e = recv.at(id);
    EXPECT_EQ(e["ok"], true);
    EXPECT_EQ(e["peer"], "Laptop");
    const auto& content = id == 1 ? first : second;
    EXPECT_EQ(e["bytes"], content.size());
    const std::string name = e["name"];
    names.insert(name);
    EXPECT_EQ(quillory_testing::slurp(saves.path() / name), std::string(content.begin(), content.end()));
  }
  EXPECT_EQ(names, (std::set<std::string>{"report.pdf", "report (1).pdf"}));
  for (const auto& s : named("session")) {
    EXPECT_EQ(s["kind"], "file");
    EXPECT_EQ(s["sid"], kSid);
    EXPECT_EQ(s["peer"], "Laptop");
  }
  std::set<std::string> details;
  for (const auto& s : named("session")) details.insert(s["detail"]);
  EXPECT_EQ(details, (std::set<std::string>{recv.at(1)["name"].get<std::string>() + " \u00b7 100000 B",
                                           recv.at(2)["name"].get<std::string>() + " \u00b7 2000 B"}));
  EXPECT_TRUE(named("file-begin").empty());  // the host announces none
}

TEST_F(FileHandlerTest, AClaimedTransferGoesToTheClipboardWithoutProgress) {
  {
    std::lock_guard lock(clipboard.mu);
    clipboard.waiting = {5};
    clipboard.claimable = {5};
  }
  start();
  const auto pasted = random_bytes(30'000, 5);
  sender->send_file(5, "clip.png", pasted);
  sender->send_file(6, "file.bin", random_bytes(30'000, 6));
  ASSERT_TRUE(eventually([&] { return clipboard.finished_count() == 1 && named("file-recv").size() == 1; }));
  {
    std::lock_guard lock(clipboard.mu);
    EXPECT_EQ(clipboard.finished[0],
              std::make_tuple(std::uint32_t{5}, std::uint64_t{30'000}, std::string(pasted.begin(), pasted.end())));
  }
  for (const char* name : {"file-progress", "file-recv", "session"}) {
    SCOPED_TRACE(name);
    for (const auto& e : named(name)) EXPECT_NE(e.value("xferId", 0), 5);
  }
  EXPECT_FALSE(named("file-progress").empty());
  EXPECT_EQ(saved_files(), 1u);
}

TEST_F(FileHandlerTest, WithoutTheFilesRightOnlyAClipboardPullOfTheSessionArrives) {
  no_files();
  {
    std::lock_guard lock(clipboard.mu);
    clipboard.waiting = {7, 8};
    clipboard.claimable = {7};  // 8 is no longer taken when it ends
  }
  start();
  sender->send_file(3, "unwanted.bin", random_bytes(20'000, 3));
  sender->send_file(7, "pasted.txt", random_bytes(5'000, 7));
  sender->send_file(8, "late.txt", random_bytes(5'000, 8));
  ASSERT_TRUE(eventually([&] { return clipboard.finished_count() == 1; }));
  // The transfers the session may not receive get no answer at all.
  ASSERT_TRUE(eventually([&] { return sender->acked(8) == FileSender::chunks_of(5'000); }));
  EXPECT_EQ(sender->acked(3), 0u);
  link.reset();
  EXPECT_TRUE(named("file-recv").empty());
  EXPECT_TRUE(named("file-progress").empty());
  EXPECT_TRUE(named("session").empty());
  EXPECT_EQ(saved_files(), 0u);
}

TEST_F(FileHandlerTest, APullOfAnotherSessionDoesNotOpenThisOne) {
  no_files();
  {
    std::lock_guard lock(clipboard.mu);
    clipboard.waiting = {9};
    clipboard.claimable = {9};
  }
  auto [outbox, outbox_rx] = rt::Channel<wire::DataMsg>::bounded(16);
  auto [other, other_rx] = rt::Channel<wire::DataMsg>::bounded(16);
  // The pull waits on the other session's channel.
  auto handler = make_on_file({.state = &state,
                               .sid = kSid,
                               .peer = "Laptop",
                               .outbox = outbox,
                               .emit = [this](std::string_view n, std::string p) { record(n, std::move(p)); },
                               .executor = runtime.executor(),
                               .clock = &rt::system_clock(),
                               .clipboard = clipboard.hooks(other),
                               .save_dir = saves.path(),
                               .spool = files::SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool.path()}});
  handler(wire::data::FileBegin{.id = 9, .name = "x", .size = 1, .chunks = 1});
  handler(wire::data::FileChunk{.id = 9, .index = 0, .data = {'x'}});
  handler(wire::data::FileEnd{.id = 9});
  EXPECT_EQ(outbox_rx.size(), 0u);  // not even acknowledged
  EXPECT_EQ(clipboard.finished_count(), 0u);
  EXPECT_EQ(saved_files(), 0u);
  EXPECT_TRUE(events.empty());
}

// A real claim table behind the handler: a pull of the host on a
// session without the files right asks for a part and gets it; an ordinary
// file of that session is still refused.
TEST_F(FileHandlerTest, AHostPullGetsItsPartThroughTheClaimTableOnASessionWithoutFiles) {
  no_files();
  quillory_testing::TempDir pulled;
  const auto content = random_bytes(30'000, 21);
  on_get = [&](const wire::data::ClipGet& get) { sender->send_file(get.xfer, "clipboard.png", content); };
  start({.a_to_b = {.drop = 0.03, .reorder = 0.03}, .b_to_a = {.drop = 0.03}},
        clipboard_transfers(transfers));
  sender->send_file(3, "unwanted.bin", random_bytes(2'000, 3));
  const clipboard::pull::Pull pull{
      .tx = link->b_sender(), .progress = nullptr, .total = content.size(), .clip = 4, .slots = &transfers};
  auto got = runtime.block_on(pull.part(content.size(), pulled.path(), "clipboard.png", content.size(), 0, 0));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, pulled.path() / "clipboard.png");
  EXPECT_EQ(quillory_testing::slurp(*got), std::string(content.begin(), content.end()));
  link.reset();
  EXPECT_EQ(sender->acked(3), 0u);
  EXPECT_TRUE(named("file-recv").empty());
  EXPECT_TRUE(named("file-progress").empty());
  EXPECT_EQ(saved_files(), 0u);
}

}  // namespace
}  // namespace quillory::host::handlers
