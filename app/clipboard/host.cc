#include "app/clipboard/host.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <utility>
#include <variant>

#include "app/clipboard/client.h"
#include "app/clipboard/internal/log.h"
#include "app/clipboard/os.h"
#include "app/clipboard/os/linux.h"
#include "app/events/events.h"
#include "app/files/spool.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/rt/thread.h"
#include "base/rt/time.h"
#include "base/text/text.h"

namespace quillory::clipboard::host {

namespace {

namespace rt = quillory_base::rt;
namespace text = quillory_base::text;
namespace data = wire::data;
namespace fs = std::filesystem;
using internal::logger;

// The watcher thread's owner: made after the tables it reads, so it is
// stopped and joined before they go at exit.
rt::ThreadSet& watch_threads() {
  (void)SUBS();
  (void)GUARD();
  static rt::ThreadSet threads;
  return threads;
}

std::mutex& app_mu() {
  static std::mutex mu;
  return mu;
}
std::unique_ptr<const AppHandle>& app_slot() {
  static std::unique_ptr<const AppHandle> slot;  // guarded by app_mu(); set once
  return slot;
}

// What the watcher remembers of the clipboard between ticks.
struct Seen {
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> hash;
  std::uint32_t slow_ns = 0;  // the slow mode's tick accumulator
};

// The slow mode reads when the accumulator passes this, then starts over:
// every kSlowEvery-th tick.
constexpr std::uint32_t kTickNs = static_cast<std::uint32_t>(std::chrono::nanoseconds(kTick).count());
constexpr std::uint32_t kSlowReadAbove = kTickNs * (kSlowEvery - 1) - 1;

void take_baseline(Seen& seen) {
  if (auto count = os::live_change_count()) {
    seen.count = count;
    return;
  }
  if (auto item = os::read(/*allow_image=*/false)) seen.hash = item->hash();
}

// False when the thread is to end: nobody watches, and nobody came back
// while WATCHING was down (or another thread took over then).
bool still_wanted() {
  if (any_watch()) return true;
  WATCHING.store(false);
  if (any_watch() && !WATCHING.exchange(true)) return true;
  return false;
}

// The item to look at on this tick, if any: read after a change of the
// counter (not one of our own writes), or on every kSlowEvery-th tick
// without it.
std::optional<model::Content> look(Seen& seen, rt::Clock& clock, std::stop_token stop) {
  if (auto count = os::live_change_count()) {
    if (!seen.count || *count == *seen.count) {
      seen.count = count;
      return std::nullopt;
    }
    {
      std::lock_guard lock(GUARD().mu);
      if (GUARD().count == count) {
        seen.count = count;
        return std::nullopt;
      }
    }
    if (!rt::block_for(clock, kSettle, stop)) return std::nullopt;
    seen.count = os::live_change_count();
    return os::read(/*allow_image=*/true);
  }
  if (seen.slow_ns <= kSlowReadAbove) {
    seen.slow_ns += kTickNs;
    return std::nullopt;
  }
  seen.slow_ns = 0;
  return os::read(/*allow_image=*/false);
}

// True when the item is new: not seen by this thread (without the counter),
// not written or offered by this host. Records it in the guard.
bool is_new(Seen& seen, std::uint64_t hash) {
  if (!os::linux::LIVE.load()) {
    if (seen.hash == hash) return false;
    seen.hash = hash;
  }
  std::lock_guard lock(GUARD().mu);
  if (GUARD().hash == hash) return false;
  GUARD().hash = hash;
  return true;
}

std::optional<std::string> report_text(const model::Content& item) {
  return std::visit(quillory_base::Overload{
                        [](const model::Text& t) -> std::optional<std::string> {
                          return fmt::format("clipboard text ({} characters)", text::count_scalars(t.text));
                        },
                        [](const model::Image& i) -> std::optional<std::string> {
                          return fmt::format("clipboard image {}×{}", i.width, i.height);
                        },
                        [](const model::Files&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    static_cast<const model::Content::variant&>(item));
}

std::string_view kind_of(const model::Content& item) {
  switch (item.index()) {
    case 0: return "text";
    case 1: return "image";
    default: return "files";
  }
}

void send_inline(const std::vector<Watcher>& to, const std::string& t, const std::optional<std::string>& report) {
  for (const Watcher& w : to) {
    auto tx = w.tx;
    if (!tx.try_send(wire::DataMsg(data::Clipboard{.text = t}))) continue;
    if (report) log_get(w, *report);
  }
}

void send_change(const std::vector<Watcher>& to, const model::Content& item,
                 const std::optional<std::string>& report) {
  const std::string_view kind = kind_of(item);
  auto prepared = offers::Prepared::from_content(item, app_filter());
  if (!prepared) {
    logger()->info("clipboard: a change of the host clipboard does not go (kind: {}, e: {})", kind,
                   prepared.error());
    return;
  }
  logger()->info("clipboard: the host clipboard changed, offer it (kind: {}, bytes: {}, entries: {})", kind,
                 prepared->total, prepared->count);
  auto shared = std::make_shared<const offers::Prepared>(std::move(*prepared));
  for (const Watcher& w : to) {
    if (kind == "files" && !w.files) continue;
    const std::uint32_t clip = w.offers->add(shared);
    auto tx = w.tx;
    if (!tx.try_send(wire::DataMsg(shared->offer(clip, /*paste=*/false)))) continue;
    if (report) log_get(w, *report);
  }
}

// One change, from its read to the sessions.
void hand_out(Seen& seen, const model::Content& item) {
  if (!is_new(seen, item.hash())) return;
  auto to = watchers();
  if (to.empty()) return;
  const auto report = report_text(item);
  if (const auto* t = std::get_if<model::Text>(&item); t && offers::text_fits_inline(t->text)) {
    send_inline(to, t->text, report);
    return;
  }
  send_change(to, item, report);
}

}  // namespace

std::atomic<bool> WATCHING{false};

AppHandle app_handle(std::function<void(std::string_view name, std::string payload_json)> emit) {
  return AppHandle{.emit = std::move(emit),
                   .folders = fs_browse::app_folders(),
                   .cache_dir = []() -> std::expected<fs::path, std::string> { return files::cache_dir(); }};
}

const AppHandle* APP() {
  std::lock_guard lock(app_mu());
  return app_slot().get();
}

SubsTable& SUBS() {
  static SubsTable table;
  return table;
}

Guard& GUARD() {
  static Guard guard;
  return guard;
}

void subs(const std::function<void(std::map<std::uint64_t, Sub>&)>& fn) {
  SubsTable& t = SUBS();
  std::lock_guard lock(t.mu);
  if (!t.map) t.map.emplace();
  fn(*t.map);
}

Registration::~Registration() {
  std::optional<Sub> removed;  // released after the lock
  SubsTable& t = SUBS();
  std::lock_guard lock(t.mu);
  if (!t.map) return;
  if (auto it = t.map->find(sid_); it != t.map->end() && it->second.offers.get() == offers_) {
    removed.emplace(std::move(it->second));
    t.map->erase(it);
  }
}

bool any_watch() {
  SubsTable& t = SUBS();
  std::lock_guard lock(t.mu);
  if (!t.map) return false;
  for (const auto& [sid, sub] : *t.map)
    if (sub.watch && !sub.tx.is_closed()) return true;
  return false;
}

std::vector<Watcher> watchers() {
  std::vector<Watcher> out;
  SubsTable& t = SUBS();
  std::lock_guard lock(t.mu);
  if (!t.map) return out;
  for (const auto& [sid, sub] : *t.map) {
    if (!sub.watch || !(*sub.policy)()) continue;
    out.push_back(Watcher{.name = sub.name, .tx = sub.tx, .offers = sub.offers, .sid = sid, .files = (*sub.files)()});
  }
  return out;
}

void note_text(std::string_view t) {
  std::lock_guard lock(GUARD().mu);
  GUARD().hash = model::hash_text(t);
}

boost::asio::awaitable<std::expected<void, std::string>> write_guarded(model::Content item) {
  auto job = [item = std::move(item)]() -> std::expected<void, std::string> {
    const std::uint64_t hash = item.hash();
    // The count that includes our own change, so the watcher knows it as ours.
    auto count = os::write_counted(item);
    if (!count) return std::unexpected(std::move(count.error()));
    std::lock_guard lock(GUARD().mu);
    GUARD().hash = hash;
    GUARD().count = *count;
    return {};
  };
  co_return co_await pull::blocking(std::move(job), logger(), "clipboard: the clipboard write failed");
}

model::AllowFn app_filter() {
  std::vector<std::string> secret;
  if (const AppHandle* app = APP()) secret = fs_browse::secret_dirs(app->folders);
  auto home = fs_browse::HomeJail::user();
  return allow_fn(home ? std::optional<fs::path>(home->root()) : std::nullopt, std::move(secret));
}

model::AllowFn allow_fn(std::optional<fs::path> home, std::vector<std::string> secret) {
  return [home = std::move(home), secret = std::move(secret)](const fs::path& path) {
    if (!home) return true;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) canonical = path;
    auto rel = canonical.lexically_relative(*home);
    if (rel.empty() || *rel.begin() == "..") return true;  // outside the home folder
    return !fs_browse::is_secret(rel, secret);
  };
}

void log_get(const Watcher& watcher, std::string_view path) {
  const AppHandle* app = APP();
  if (app == nullptr) return;
  client::emit(*app, "fs-access",
               events::FsAccess{.sid = watcher.sid, .peer = watcher.name, .kind = "get", .path = std::string(path)});
}

void ensure_watcher() {
  if (WATCHING.exchange(true)) return;
  try {
    watch_threads().start("clip-watch", [](std::stop_token stop) { watch_loop(stop, rt::system_clock()); });
  } catch (const std::system_error&) {
    WATCHING.store(false);
  }
}

void watch_loop(std::stop_token stop, rt::Clock& clock) {
  logger()->info("clipboard: the watch of the host clipboard starts");
  Seen seen;
  take_baseline(seen);
  for (;;) {
    if (!rt::block_for(clock, kTick, stop)) {
      WATCHING.store(false);
      break;
    }
    if (!still_wanted()) break;
    auto item = look(seen, clock, stop);
    if (!item) continue;
    hand_out(seen, *item);
  }
  logger()->info("clipboard: the watch of the host clipboard stops");
}

void set_app(AppHandle app) {
  std::lock_guard lock(app_mu());
  if (!app_slot()) app_slot() = std::make_unique<const AppHandle>(std::move(app));
}

}  // namespace quillory::clipboard::host
