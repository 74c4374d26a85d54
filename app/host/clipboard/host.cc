#include "app/host/clipboard/host.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <utility>
#include <variant>

#include "app/shared/clipboard/internal/log.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/events/events.h"
#include "app/shared/files/spool.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/rt/thread.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::clipboard::host {

namespace {

namespace data = wire::data;
using internal::logger;

// The slow mode reads when the accumulator passes this, then starts over:
// every kSlowEvery-th tick.
constexpr std::uint32_t kTickNs = static_cast<std::uint32_t>(std::chrono::nanoseconds(kTick).count());
constexpr std::uint32_t kSlowReadAbove = kTickNs * (kSlowEvery - 1) - 1;

// The change counter while the options follow it and the watch is live;
// nothing in the slow mode.
std::optional<std::uint64_t> change_count(os::Clipboard& clipboard, const WatchOptions& options) {
  if (!options.change_counter) return std::nullopt;
  return os::live_change_count(clipboard);
}

}  // namespace

// What the watcher remembers of the clipboard between ticks.
struct Service::Seen {
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> hash;
  std::uint32_t slow_ns = 0;  // the slow mode's tick accumulator
};

namespace {

void take_baseline(os::Clipboard& clipboard, Service::Seen& seen, const WatchOptions& options) {
  if (auto count = change_count(clipboard, options)) {
    seen.count = count;
    return;
  }
  if (auto item = os::read(clipboard, /*allow_image=*/false)) seen.hash = item->hash();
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

void send_inline(const Service& service, const std::vector<Watcher>& to, const std::string& t,
                 const std::optional<std::string>& report) {
  for (const Watcher& w : to) {
    auto tx = w.tx;
    if (!tx.try_send(wire::DataMsg(data::Clipboard{.text = t}))) continue;
    if (report) service.log_get(w, *report);
  }
}

void send_change(const Service& service, const std::vector<Watcher>& to, const model::Content& item,
                 const std::optional<std::string>& report) {
  const std::string_view kind = kind_of(item);
  auto prepared = offers::Prepared::from_content(item, service.app_filter());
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
    if (report) service.log_get(w, *report);
  }
}

}  // namespace

// False when the thread is to end: nobody watches, and nobody came back
// while watching_ was down (or another thread took over then).
bool Service::still_wanted() {
  if (any_watch()) return true;
  watching_.store(false);
  if (any_watch() && !watching_.exchange(true)) return true;
  return false;
}

// The item to look at on this tick, if any: read after a change of the
// counter (not one of our own writes), or on every kSlowEvery-th tick
// without it.
std::optional<model::Content> Service::look(Seen& seen, const WatchOptions& options, std::stop_token stop) {
  if (auto count = change_count(clipboard_, options)) {
    if (!seen.count || *count == *seen.count) {
      seen.count = count;
      return std::nullopt;
    }
    {
      std::lock_guard lock(guard_mu_);
      if (guard_.count == count) {
        seen.count = count;
        return std::nullopt;
      }
    }
    if (!rt::block_for(*options.clock, kSettle, stop)) return std::nullopt;
    seen.count = change_count(clipboard_, options);
    return os::read(clipboard_, /*allow_image=*/true);
  }
  if (seen.slow_ns <= kSlowReadAbove) {
    seen.slow_ns += kTickNs;
    return std::nullopt;
  }
  seen.slow_ns = 0;
  return os::read(clipboard_, /*allow_image=*/false);
}

// True when the item is new: not seen by this thread (without the counter),
// not written or offered by this host. Records it in the guard.
bool Service::is_new(Seen& seen, const WatchOptions& options, std::uint64_t hash) {
  if (!options.change_counter || !os::change_watch_live(clipboard_)) {
    if (seen.hash == hash) return false;
    seen.hash = hash;
  }
  std::lock_guard lock(guard_mu_);
  if (guard_.hash == hash) return false;
  guard_.hash = hash;
  return true;
}

// One change, from its read to the sessions.
void Service::hand_out(Seen& seen, const WatchOptions& options, const model::Content& item) {
  if (!is_new(seen, options, item.hash())) return;
  auto to = watchers();
  if (to.empty()) return;
  const auto report = report_text(item);
  if (const auto* t = std::get_if<model::Text>(&item); t && offers::text_fits_inline(t->text)) {
    send_inline(*this, to, t->text, report);
    return;
  }
  send_change(*this, to, item, report);
}

AppHandle app_handle(std::function<void(std::string_view name, std::string payload_json)> emit,
                     private_tmp::PrivateTmp& tmp) {
  return AppHandle{.emit = std::move(emit),
                   .folders = fs_browse::app_folders(),
                   .cache_dir = []() -> std::expected<fs::path, std::string> { return files::cache_dir(); },
                   .private_tmp = &tmp};
}

const AppHandle* Service::app() const {
  std::lock_guard lock(app_mu_);
  return app_.get();
}

void Service::set_app(AppHandle app) {
  std::lock_guard lock(app_mu_);
  if (!app_) app_ = std::make_unique<const AppHandle>(std::move(app));
}

void Service::subs(const std::function<void(std::map<std::uint64_t, Sub>&)>& fn) {
  std::lock_guard lock(subs_mu_);
  fn(subs_);
}

Registration::~Registration() {
  std::optional<Sub> removed;  // released after the lock
  std::lock_guard lock(service_->subs_mu_);
  auto& m = service_->subs_;
  if (auto it = m.find(sid_); it != m.end() && it->second.offers.get() == offers_) {
    removed.emplace(std::move(it->second));
    m.erase(it);
  }
}

bool Service::any_watch() {
  std::lock_guard lock(subs_mu_);
  for (const auto& [sid, sub] : subs_)
    if (sub.watch && !sub.tx.is_closed()) return true;
  return false;
}

std::vector<Watcher> Service::watchers() {
  std::vector<Watcher> out;
  std::lock_guard lock(subs_mu_);
  for (const auto& [sid, sub] : subs_) {
    if (!sub.watch || !(*sub.policy)()) continue;
    out.push_back(Watcher{.name = sub.name, .tx = sub.tx, .offers = sub.offers, .sid = sid, .files = (*sub.files)()});
  }
  return out;
}

void Service::note_text(std::string_view t) {
  std::lock_guard lock(guard_mu_);
  guard_.hash = model::hash_text(t);
}

Guard Service::guard() const {
  std::lock_guard lock(guard_mu_);
  return guard_;
}

boost::asio::awaitable<std::expected<void, std::string>> Service::write_guarded(model::Content item) {
  auto job = [this, item = std::move(item)]() -> std::expected<void, std::string> {
    const std::uint64_t hash = item.hash();
    // The count that includes our own change, so the watcher knows it as ours.
    auto count = os::write_counted(clipboard_, item);
    if (!count) return std::unexpected(std::move(count.error()));
    std::lock_guard lock(guard_mu_);
    guard_.hash = hash;
    guard_.count = *count;
    return {};
  };
  co_return co_await pull::blocking(std::move(job), logger(), "clipboard: the clipboard write failed");
}

model::AllowFn Service::app_filter() const {
  std::vector<std::string> secret;
  if (const AppHandle* handle = app()) secret = fs_browse::secret_dirs(handle->folders);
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

void Service::log_get(const Watcher& watcher, std::string_view path) const {
  const AppHandle* handle = app();
  if (handle == nullptr) return;
  events::emit_by(handle->emit, "fs-access",
               events::FsAccess{.sid = watcher.sid, .peer = watcher.name, .kind = "get", .path = std::string(path)});
}

void Service::ensure_watcher(const WatchOptions& options) {
  if (watching_.exchange(true)) return;
  try {
    watch_threads_.start("clip-watch", [this, options](std::stop_token stop) { watch_loop(stop, options); });
  } catch (const std::system_error&) {
    watching_.store(false);
  }
}

void Service::watch_loop(std::stop_token stop, const WatchOptions& options) {
  logger()->info("clipboard: the watch of the host clipboard starts");
  Seen seen;
  take_baseline(clipboard_, seen, options);
  for (;;) {
    if (!rt::block_for(*options.clock, kTick, stop)) {
      watching_.store(false);
      break;
    }
    if (!still_wanted()) break;
    auto item = look(seen, options, stop);
    if (!item) continue;
    hand_out(seen, options, *item);
  }
  logger()->info("clipboard: the watch of the host clipboard stops");
}

}  // namespace quillory::clipboard::host
