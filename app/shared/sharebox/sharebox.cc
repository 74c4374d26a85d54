#include "app/shared/sharebox/sharebox.h"

#include <sys/stat.h>

#include <map>
#include <system_error>
#include <utility>

#include "app/shared/events/events.h"
#include "app/shared/fs_browse/browse.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/util/play_channels.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task_set.h"
#include "base/rt/time.h"
#include "base/text/text.h"

namespace quillory::sharebox {

namespace {

namespace asio = boost::asio;
namespace rt = quillory_base::rt;
namespace fs = std::filesystem;
namespace data = wire::data;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::sharebox");
  return log;
}

using Key = std::pair<bool, std::uint64_t>;

struct Boxes {
  std::mutex mu;  // a leaf lock: nothing is taken while it is held
  std::map<Key, ShareBox> map;
};

Boxes& boxes() {
  static Boxes* table = new Boxes();  // for the process: tasks may unwind after exit begins
  return *table;
}

// The tasks of the module: the resender and the sends answering BoxGet.
struct Owners {
  std::mutex mu;  // guards the members; taken before the table's lock, never inside it
  std::optional<rt::TaskSet> sends;
  std::optional<rt::Task<void>> resender;
};

Owners& owners() {
  static Owners* o = new Owners();
  return *o;
}

struct Sink {
  std::mutex mu;  // a leaf lock, held to copy the members
  std::function<void(std::string_view, std::string)> emit;
  asio::any_io_executor executor;
};

Sink& sink() {
  static Sink* s = new Sink();
  return *s;
}

void emit_view(const App& app, const BoxView& view) {
  auto emit = app.emit;
  if (!emit) {
    std::lock_guard lock(sink().mu);
    emit = sink().emit;
  }
  events::emit_by(emit, "share-box", view);
}

BoxView view_of(bool host, std::uint64_t id, const ShareBox& box) {
  return BoxView{.host = host, .id = id, .mine = view(box.mine), .theirs = box.theirs};
}

void offer(const App& app, bool host, std::uint64_t id, data::BoxList list) {
  if (auto tx = sender(app, host, id)) (void)tx->try_send(wire::DataMsg(std::move(list)));
}

asio::awaitable<void> resend_loop(App app) {
  for (;;) {
    co_await rt::sleep_for(*app.clock, kResendEvery);
    std::vector<std::pair<Key, data::BoxList>> due;
    {
      auto& t = boxes();
      std::lock_guard lock(t.mu);
      for (const auto& [key, box] : t.map)
        if (box.published) due.emplace_back(key, data::BoxList{.items = view(box.mine)});
    }
    for (auto& [key, list] : due) offer(app, key.first, key.second, std::move(list));
  }
}

asio::any_io_executor executor_of(const App& app) {
  if (app.executor) return app.executor;
  std::lock_guard lock(sink().mu);
  return sink().executor;
}

void start_resender(App app) {
  app.executor = executor_of(app);
  if (!app.executor) return;
  auto& o = owners();
  std::lock_guard lock(o.mu);
  if (o.resender) return;
  o.resender.emplace(rt::spawn(app.executor, resend_loop(app), "share-box-resend"));
}

asio::awaitable<void> send_item(fs::path path, DataSender tx) {
  const bool sent = co_await fs_browse::send_file_abs(std::move(tx), path);
  if (!sent) logger()->warn("share box: the file could not be sent (path: {})", path.string());
}

void start_send(const App& app, fs::path path, DataSender tx) {
  const auto ex = executor_of(app);
  if (!ex) return;
  auto& o = owners();
  std::lock_guard lock(o.mu);
  if (!o.sends) o.sends.emplace(ex);
  o.sends->reap();
  o.sends->spawn(send_item(std::move(path), std::move(tx)), "share-box-send");
}

// One candidate of box_add: a regular file with a final component.
struct Candidate {
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
};

std::vector<Candidate> candidates(const std::vector<std::string>& paths) {
  std::vector<Candidate> out;
  for (const auto& p : paths) {
    const fs::path path(p);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || path.filename().empty()) continue;
    out.push_back(Candidate{.path = path, .name = quillory_base::text::from_utf8_lossy(path.filename().native()),
                            .size = static_cast<std::uint64_t>(st.st_size)});
  }
  return out;
}

bool session_exists(const App& app, bool host, std::uint64_t id) {
  if (app.state == nullptr) return false;
  if (host) {
    std::lock_guard lock(app.state->session_senders_mu);
    return app.state->session_senders.contains(id);
  }
  std::lock_guard lock(app.state->plays_mu);
  return app.state->plays.contains(id);
}

}  // namespace

std::optional<DataSender> sender(const App& app, bool host, std::uint64_t id) {
  if (app.state == nullptr) return std::nullopt;
  auto& st = *app.state;
  if (!host) {
    auto tx = util::data_sender(st, id);
    if (!tx) return std::nullopt;
    return std::move(*tx);
  }
  {
    std::lock_guard lock(st.connections_mu);
    if (auto it = st.connections.find(id); it != st.connections.end() && it->second.no_files) return std::nullopt;
  }
  std::lock_guard lock(st.session_senders_mu);
  auto it = st.session_senders.find(id);
  if (it == st.session_senders.end()) return std::nullopt;
  return it->second.tx;
}

void with(bool host, std::uint64_t id, const std::function<void(ShareBox&)>& f) {
  auto& t = boxes();
  std::lock_guard lock(t.mu);
  f(t.map[Key{host, id}]);
}

BoxView snapshot(bool host, std::uint64_t id) {
  auto& t = boxes();
  std::lock_guard lock(t.mu);
  auto it = t.map.find(Key{host, id});
  if (it == t.map.end()) return BoxView{.host = host, .id = id, .mine = {}, .theirs = {}};
  return view_of(host, id, it->second);
}

std::vector<wire::BoxItem> view(const std::vector<Mine>& mine) {
  std::vector<wire::BoxItem> out;
  out.reserve(mine.size());
  for (const auto& m : mine) out.push_back(wire::BoxItem{.id = m.id, .name = m.name, .size = m.size});
  return out;
}

std::size_t encoded_len(const std::vector<wire::BoxItem>& items) {
  auto text = json::try_write(items);
  return text ? text->size() : std::numeric_limits<std::size_t>::max();
}

void publish(const App& app, bool host, std::uint64_t id) {
  data::BoxList list;
  with(host, id, [&](ShareBox& box) {
    box.published = true;
    list.items = view(box.mine);
  });
  offer(app, host, id, std::move(list));
  start_resender(app);
}

void on_msg(const App& app, bool host, std::uint64_t id, const wire::DataMsg& msg) {
  if (const auto* list = std::get_if<data::BoxList>(&msg)) {
    bool changed = false;
    with(host, id, [&](ShareBox& box) {
      changed = box.theirs != list->items;
      box.theirs = list->items;
    });
    if (changed) emit_view(app, snapshot(host, id));
    return;
  }
  const auto* get = std::get_if<data::BoxGet>(&msg);
  if (get == nullptr) return;
  std::optional<fs::path> path;
  with(host, id, [&](ShareBox& box) {
    for (const auto& m : box.mine) {
      if (m.id == get->id) {
        path = m.path;
        break;
      }
    }
  });
  logger()->info("share box: the peer asks for a file (host: {}, session: {}, item: {}, found: {})", host, id,
                 get->id, path.has_value());
  auto tx = sender(app, host, id);
  if (path && tx) start_send(app, std::move(*path), std::move(*tx));
}

void remove(const App& app, bool host, std::uint64_t id) {
  bool existed = false;
  {
    std::optional<ShareBox> gone;
    auto& t = boxes();
    std::lock_guard lock(t.mu);
    if (auto it = t.map.find(Key{host, id}); it != t.map.end()) {
      existed = true;
      t.map.erase(it);
    }
  }
  if (existed) emit_view(app, BoxView{.host = host, .id = id, .mine = {}, .theirs = {}});
}

asio::awaitable<std::expected<AddResult, std::string>> box_add(App app, bool host, std::uint64_t id,
                                                               std::vector<std::string> paths) {
  if (!session_exists(app, host, id)) co_return std::unexpected(std::string(i18n::t("err.session")));
  std::vector<Candidate> found;
  try {
    auto job = [paths = std::move(paths)] { return candidates(paths); };
    found = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  std::size_t consumed = 0;
  BoxView view_now;
  with(host, id, [&](ShareBox& box) {
    auto items = view(box.mine);
    for (auto& c : found) {
      const bool repeat = std::any_of(box.mine.begin(), box.mine.end(), [&](const Mine& m) { return m.path == c.path; });
      if (!repeat) {
        items.push_back(wire::BoxItem{.id = box.next_id + 1, .name = c.name, .size = c.size});
        if (encoded_len(items) > kMaxListBytes) break;
        ++box.next_id;
        box.mine.push_back(Mine{.name = std::move(c.name), .size = c.size, .id = box.next_id, .path = std::move(c.path)});
      }
      ++consumed;
    }
    view_now = view_of(host, id, box);
  });
  publish(app, host, id);
  emit_view(app, view_now);
  co_return AddResult{.box = std::move(view_now), .skipped = found.size() - consumed};
}

BoxView box_remove(const App& app, bool host, std::uint64_t id, std::uint32_t item) {
  BoxView view_now;
  with(host, id, [&](ShareBox& box) {
    std::erase_if(box.mine, [&](const Mine& m) { return m.id == item; });
    view_now = view_of(host, id, box);
  });
  publish(app, host, id);
  emit_view(app, view_now);
  return view_now;
}

asio::awaitable<std::expected<void, std::string>> box_get(App app, bool host, std::uint64_t id, std::uint32_t item) {
  auto tx = sender(app, host, id);
  if (!tx) co_return std::unexpected(std::string(i18n::t("err.session")));
  wire::DataMsg ask(data::BoxGet{.id = item});
  const auto sent = co_await tx->send(std::move(ask));
  if (!sent) co_return std::unexpected(std::string(i18n::t("err.file")));
  co_return std::expected<void, std::string>{};
}

BoxView box_state(bool host, std::uint64_t id) { return snapshot(host, id); }

void install(std::function<void(std::string_view name, std::string payload_json)> emit,
             asio::any_io_executor executor) {
  std::lock_guard lock(sink().mu);
  sink().emit = std::move(emit);
  sink().executor = std::move(executor);
}

void shut_down() {
  std::optional<rt::Task<void>> resender;
  std::optional<rt::TaskSet> sends;
  {
    auto& o = owners();
    std::lock_guard lock(o.mu);
    resender.swap(o.resender);
    sends.swap(o.sends);
  }
  if (resender) {
    resender->cancel();
    try {
      resender->block();
    } catch (const std::exception&) {
      // Cancelled: it has ended.
    }
  }
  sends.reset();  // cancels every running send
}

}  // namespace quillory::sharebox
