#include "app/shared/sharebox/sharebox.h"

#include <sys/stat.h>

#include <algorithm>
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
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::sharebox {

namespace {

namespace data = wire::data;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::sharebox");
  return log;
}

BoxView view_of(bool host, std::uint64_t id, const ShareBox& box) {
  return BoxView{.host = host, .id = id, .mine = view(box.mine), .theirs = box.theirs};
}

// `sends` is the app state's, which outlives the runtime.
asio::awaitable<void> send_item(file_send::Service* sends, fs::path path, DataSender tx) {
  const bool sent = co_await fs_browse::send_file_abs(*sends, std::move(tx), path);
  if (!sent) logger()->warn("share box: the file could not be sent (path: {})", path.string());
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

asio::awaitable<std::expected<void, std::string>> box_get(App app, bool host, std::uint64_t id,
                                                          std::uint32_t item) {
  auto tx = sender(app, host, id);
  if (!tx) co_return std::unexpected(std::string(i18n::t("err.session")));
  wire::DataMsg ask(data::BoxGet{.id = item});
  const auto sent = co_await tx->send(std::move(ask));
  if (!sent) co_return std::unexpected(std::string(i18n::t("err.file")));
  co_return std::expected<void, std::string>{};
}

Service::Service(std::function<void(std::string_view name, std::string payload_json)> emit,
                 asio::any_io_executor executor, rt::Clock& clock)
    : emit_(std::move(emit)),
      clock_(clock),
      tasks_(std::move(executor)) {}

Service::~Service() { stop(); }

void Service::stop() { tasks_.stop_and_wait(); }

void Service::spawn(asio::awaitable<void> op, std::string_view name, bool resender) {
  if (!tasks_.executor()) return;
  if (resender && resending_.exchange(true)) return;
  tasks_.spawn(std::move(op), name);
}

void Service::emit_view(const App& app, const BoxView& view) {
  events::emit_by(app.emit ? app.emit : emit_, "share-box", view);
}

void Service::offer(const App& app, bool host, std::uint64_t id, data::BoxList list) {
  if (auto tx = sender(app, host, id)) (void)tx->try_send(wire::DataMsg(std::move(list)));
}

asio::awaitable<void> Service::resend_loop(App app) {
  for (;;) {
    co_await rt::sleep_for(clock_, kResendEvery);
    std::vector<std::pair<Key, data::BoxList>> due;
    {
      std::lock_guard lock(boxes_mu_);
      for (const auto& [key, box] : boxes_)
        if (box.published) due.emplace_back(key, data::BoxList{.items = view(box.mine)});
    }
    for (auto& [key, list] : due) offer(app, key.first, key.second, std::move(list));
  }
}

void Service::with(bool host, std::uint64_t id, const std::function<void(ShareBox&)>& f) {
  std::lock_guard lock(boxes_mu_);
  f(boxes_[Key{host, id}]);
}

BoxView Service::snapshot(bool host, std::uint64_t id) {
  std::lock_guard lock(boxes_mu_);
  auto it = boxes_.find(Key{host, id});
  if (it == boxes_.end()) return BoxView{.host = host, .id = id, .mine = {}, .theirs = {}};
  return view_of(host, id, it->second);
}

void Service::publish(const App& app, bool host, std::uint64_t id) {
  data::BoxList list;
  with(host, id, [&](ShareBox& box) {
    box.published = true;
    list.items = view(box.mine);
  });
  offer(app, host, id, std::move(list));
  // The resender keeps the first publisher's state; its events are none.
  spawn(resend_loop(App{.state = app.state, .emit = {}}), "share-box-resend", /*resender=*/true);
}

void Service::on_msg(const App& app, bool host, std::uint64_t id, const wire::DataMsg& msg) {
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
  if (path && tx) {  // a sender means app.state is set
    spawn(send_item(&app.state->file_sends, std::move(*path), std::move(*tx)), "share-box-send",
          /*resender=*/false);
  }
}

void Service::remove(const App& app, bool host, std::uint64_t id) {
  bool existed = false;
  {
    std::lock_guard lock(boxes_mu_);
    existed = boxes_.erase(Key{host, id}) > 0;
  }
  if (existed) emit_view(app, BoxView{.host = host, .id = id, .mine = {}, .theirs = {}});
}

asio::awaitable<std::expected<AddResult, std::string>> Service::box_add(App app, bool host, std::uint64_t id,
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

BoxView Service::box_remove(const App& app, bool host, std::uint64_t id, std::uint32_t item) {
  BoxView view_now;
  with(host, id, [&](ShareBox& box) {
    std::erase_if(box.mine, [&](const Mine& m) { return m.id == item; });
    view_now = view_of(host, id, box);
  });
  publish(app, host, id);
  emit_view(app, view_now);
  return view_now;
}

BoxView Service::box_state(bool host, std::uint64_t id) { return snapshot(host, id); }

}  // namespace quillory::sharebox
