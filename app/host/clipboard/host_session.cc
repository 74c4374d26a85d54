// The per-session half of the host's clipboard service: the handler of a
// session's clipboard messages and the pastes it receives.

#include <atomic>
#include <fstream>
#include <iterator>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "app/host/clipboard/host.h"
#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/internal/log.h"
#include "app/shared/events/events.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "base/json/json.h"
#include "base/log/limited.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/rt/task_set.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::clipboard::host {

namespace {

namespace data = wire::data;
using internal::logger;
using Result = std::expected<std::string, std::string>;

// Removes `path` with everything in it; a failure is only logged.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) logger()->info("clipboard: a pull folder stays (path: {}, e: {})", path.string(), ec.message());
}

asio::awaitable<void> remove_tree_blocking(fs::path path) {
  auto job = [path = std::move(path)] { remove_tree(path); };
  try {
    co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
  }
}

// A new pull folder in the private temporary folder. Blocking.
std::expected<fs::path, std::string> tmp_folder(private_tmp::PrivateTmp* dir) {
  if (dir == nullptr) return std::unexpected(std::string("no private temporary folder"));
  auto tmp = dir->dir();
  if (!tmp) return std::unexpected(tmp.error().text());
  return pull::new_folder(*tmp);
}

// Runs `job` on the blocking pool; its exception becomes kTaskFailed.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F job) {
  return pull::blocking(std::move(job), logger(), "clipboard: a background task of a paste failed");
}

// The policy of a transfer of files: the session's policy, then the files
// right.
PolicyFn with_files(PolicyFn policy, FilesFn files) {
  return [policy = std::move(policy), files = std::move(files)]() -> std::expected<void, std::string> {
    if (auto allowed = policy(); !allowed) return allowed;
    if (!files()) return std::unexpected(std::string(kNoFiles));
    return {};
  };
}

// A fetch that failed: the policy's reason when the right went meanwhile
// (that is why it was cancelled), else the fetch's own text.
std::string fetch_failure(const PolicyFn& policy, std::string error) {
  if (auto allowed = policy(); !allowed) return allowed.error();
  return error;
}

struct Fetched {
  model::Content content;
  std::string report;
  std::optional<pull::LiveFolder> folder;  // a file paste's fresh folder
};

asio::awaitable<std::expected<Fetched, std::string>> fetch_text(const AppHandle& app, const pull::Pull& p,
                                                                std::uint64_t total, const PolicyFn& policy) {
  if (total > kTextLimit) co_return std::unexpected(std::string(kTextTooLong));
  auto bytes = co_await pull_to_memory(app, p, "clipboard.txt", total, kTextLimit);
  if (!bytes) co_return std::unexpected(fetch_failure(policy, std::move(bytes.error())));
  if (!text::is_valid_utf8(*bytes)) co_return std::unexpected(std::string(kNotUtf8));
  co_return Fetched{.content = model::Text{std::move(*bytes)}, .report = "text", .folder = std::nullopt};
}

asio::awaitable<std::expected<Fetched, std::string>> fetch_image(const AppHandle& app, const pull::Pull& p,
                                                                 std::uint64_t total,
                                                                 const PolicyFn& policy) {
  if (total > kImageLimit) co_return std::unexpected(std::string(kImageTooLarge));
  auto bytes = co_await pull_to_memory(app, p, "clipboard.png", total, kImageLimit);
  if (!bytes) co_return std::unexpected(fetch_failure(policy, std::move(bytes.error())));
  auto decode = [png = std::move(*bytes)]() -> std::expected<encode::Rgba, std::string> {
    return encode::rgba_from_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  };
  auto image = co_await blocking(std::move(decode));
  if (!image) co_return std::unexpected(std::move(image.error()));
  std::string report = fmt::format("image {}×{}", image->width, image->height);
  co_return Fetched{.content = model::Image{.width = image->width, .height = image->height, .rgba = std::move(image->rgba)},
                    .report = std::move(report),
                    .folder = std::nullopt};
}

asio::awaitable<std::expected<Fetched, std::string>> fetch_files(pull::Folders& folders, const AppHandle& app,
                                                                 const pull::Pull& p, std::uint32_t count,
                                                                 std::uint64_t total,
                                                                 const PolicyFn& policy) {
  if (count > kFilesCount || total > kFilesTotal) co_return std::unexpected(std::string(kTooManyFiles));
  auto cache = cache_folder(app, "clipboard");
  if (!cache) co_return std::unexpected(std::move(cache.error()));
  auto make = [f = &folders, parent = *cache] { return pull::fresh_folder(*f, parent, kKeepFolders); };
  auto folder = co_await blocking(std::move(make));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // The manifest goes through a work folder of its own.
  auto make_work = [dir = app.private_tmp] { return tmp_folder(dir); };
  auto work = co_await blocking(std::move(make_work));
  if (!work) {
    co_await remove_tree_blocking(folder->path());
    co_return std::unexpected(std::move(work.error()));
  }
  auto list = co_await p.files(folder->path(), *work);
  co_await remove_tree_blocking(*work);
  if (!list) {
    co_await remove_tree_blocking(folder->path());
    co_return std::unexpected(fetch_failure(policy, std::move(list.error())));
  }
  std::string report = fmt::format("{} files", list->size());
  co_return Fetched{.content = model::Files{std::move(*list)}, .report = std::move(report), .folder = std::move(*folder)};
}

asio::awaitable<std::expected<Fetched, std::string>> fetch(pull::Folders& folders, const AppHandle& app,
                                                           const pull::Pull& p, const PasteOffer& offer,
                                                           const PolicyFn& policy) {
  if (offer.kind == "text") co_return co_await fetch_text(app, p, offer.total, policy);
  if (offer.kind == "image") co_return co_await fetch_image(app, p, offer.total, policy);
  if (offer.kind == "files")
    co_return co_await fetch_files(folders, app, p, offer.count, offer.total, policy);
  co_return std::unexpected(std::string(kUnknownItem) + text::quoted(offer.kind));
}

// The right is asked again right before the write: a file paste whose
// right went meanwhile leaves nothing behind.
asio::awaitable<Result> write_fetched(Service& service, Fetched got, PolicyFn policy) {
  if (auto allowed = policy(); !allowed) {
    if (got.folder) co_await remove_tree_blocking(got.folder->path());
    co_return std::unexpected(allowed.error());
  }
  auto written = co_await service.write_guarded(std::move(got.content));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::move(got.report);
}

// The state of one session's handler. The paste tasks hold what they need
// by value and never this, so dropping the handler cancels them.
struct Session {
  Service* service = nullptr;  // outlives the session's tasks
  AppHandle app;
  std::string peer;
  std::uint64_t sid = 0;
  DataSender tx;
  PolicyFn policy;
  FilesFn files;
  Place place;
  std::shared_ptr<offers::Offers> offers;
  std::shared_ptr<PasteSlots> pastes = std::make_shared<PasteSlots>();
  OnClip drag;  // none: drags are dropped
  // Each failed paste is a line; a viewer can fail them as fast as it sends.
  std::shared_ptr<quillory_base::log::LimitedLine> paste_failed =
      std::make_shared<quillory_base::log::LimitedLine>(logger());
  std::optional<Registration> registration;
  std::mutex tasks_mu;  // guards tasks; a leaf lock
  std::optional<rt::TaskSet> tasks;  // last: dropped first, cancelling the pastes

  // Never waits: a full or closed channel drops the answer.
  void answer(std::uint32_t clip, std::string_view error) {
    auto out = tx;
    (void)out.try_send(wire::DataMsg(data::ClipDone{.clip = clip, .ok = false, .error = std::string(error)}));
  }

  void on_watch(bool on) {
    const bool watch = on && policy();
    service->subs([&](std::map<std::uint64_t, Sub>& m) {
      if (auto it = m.find(sid); it != m.end()) it->second.watch = watch;
    });
    if (watch) service->ensure_watcher(place.watch);
  }

  void on_get(const data::ClipGet& get) {
    if (!policy()) return;
    auto found = offers->find(get.clip);
    if (found && found->kind == "files" && !files()) return;
    auto report = [app = app, peer = peer, sid = sid](const fs::path& path) {
      events::emit_by(app.emit, "fs-access",
           events::FsAccess{.sid = sid, .peer = peer, .kind = "get", .path = text::from_utf8_lossy(path.string())});
    };
    offers->serve(tx, get.clip, get.index, get.xfer, nullptr, report);
  }

  void on_paste(data::ClipOffer offer) {
    if (auto allowed = policy(); !allowed) return answer(offer.clip, allowed.error());
    if (offer.kind == "files" && !files()) return answer(offer.clip, kNoFiles);
    {
      std::unique_lock lock(pastes->mu);
      if (pastes->seen.contains(offer.clip)) return;
      if (pastes->current) {
        lock.unlock();
        return answer(offer.clip, kInProgress);
      }
      pastes->seen.insert(offer.clip);
      pastes->current = offer.clip;
    }
    // A file paste also needs the files right until it is written.
    PolicyFn rights = offer.kind == "files" ? with_files(policy, files) : policy;
    PasteOffer what{.clip = offer.clip,
                    .kind = std::move(offer.kind),
                    .count = offer.count,
                    .total = offer.total,
                    .text = std::move(offer.text)};
    std::lock_guard lock(tasks_mu);
    tasks->reap();
    tasks->spawn(
        paste(*service, app, peer, sid, tx, std::move(rights), place, pastes, paste_failed, std::move(what)),
        "clip-paste");
  }

  // Drags move files: without the files right they are dropped unanswered.
  void to_drag(wire::DataMsg msg) {
    if (drag && files()) drag(std::move(msg));
  }

  void operator()(wire::DataMsg msg) {
    const auto& v = static_cast<const wire::DataMsg::variant&>(msg);
    if (std::holds_alternative<data::DropFiles>(v) || std::holds_alternative<data::DragOut>(v) ||
        std::holds_alternative<data::DragEnd>(v)) {
      return to_drag(std::move(msg));
    }
    std::visit(quillory_base::Overload{
                   [&](data::ClipWatch& w) { on_watch(w.on); },
                   [&](data::ClipGet& g) { on_get(g); },
                   [&](data::ClipOffer& o) {
                     if (o.paste) on_paste(std::move(o));
                   },
                   [](auto&) {},
               },
               static_cast<wire::DataMsg::variant&>(msg));
  }

  // The paste task: receive, answer, forget the id after kForget.
  static asio::awaitable<void> paste(Service& service, AppHandle app, std::string peer, std::uint64_t sid,
                                     DataSender tx, PolicyFn policy, Place place, std::shared_ptr<PasteSlots> pastes,
                                     std::shared_ptr<quillory_base::log::LimitedLine> failed, PasteOffer offer) {
    const std::uint32_t clip = offer.clip;
    auto result = co_await receive_paste(service, app, tx, std::move(offer), policy, place);
    {
      std::lock_guard lock(pastes->mu);
      if (pastes->current == clip) pastes->current.reset();
    }
    data::ClipDone done{.clip = clip, .ok = result.has_value(), .error = {}};
    if (!result) {
      failed->info(place.clock->now(), "clipboard: a paste from the client failed (clip: {}, e: {})", clip,
                   result.error());
      done.error = std::move(result.error());
    } else {
      events::emit_by(app.emit, "session", events::SessionEvent{.kind = "clipboard", .peer = peer, .sid = sid, .detail = *result});
    }
    wire::DataMsg reply(std::move(done));
    (void)co_await tx.send(std::move(reply));
    co_await rt::sleep_for(*place.clock, kForget);
    std::lock_guard lock(pastes->mu);
    pastes->seen.erase(clip);
  }
};

}  // namespace

// A progress hook that stops the fetch once the session's clipboard right
// is gone, so a withdrawn right ends a running paste on its next tick.
std::shared_ptr<const pull::ProgressFn> stop_without_right(PolicyFn policy,
                                                           std::shared_ptr<std::atomic<bool>> cancel) {
  return std::make_shared<const pull::ProgressFn>(
      [policy = std::move(policy), cancel = std::move(cancel)](std::uint64_t, std::uint64_t) {
        if (!policy()) cancel->store(true);
      });
}

std::expected<fs::path, std::string> cache_folder(const AppHandle& app, std::string_view name) {
  if (!app.cache_dir) return std::unexpected(std::string("no cache folder"));
  auto dir = app.cache_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / name;
}

asio::awaitable<std::expected<std::string, std::string>> pull_to_memory(const AppHandle& app,
                                                                        const pull::Pull& p, std::string name,
                                                                        std::uint64_t size,
                                                                        std::uint64_t limit) {
  auto make = [dir = app.private_tmp] { return tmp_folder(dir); };
  auto folder = co_await blocking(std::move(make));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto got = co_await p.part(size, *folder, std::move(name), limit, 0, 0);
  auto read = [&got, folder = *folder]() -> std::expected<std::string, std::string> {
    std::expected<std::string, std::string> out = std::unexpected(std::string());
    if (!got) {
      out = std::unexpected(got.error());
    } else if (std::ifstream in(*got, std::ios::binary); !in) {
      out = std::unexpected(std::error_code(errno, std::generic_category()).message());
    } else {
      out = std::string(std::istreambuf_iterator<char>(in), {});
    }
    remove_tree(folder);
    return out;
  };
  co_return co_await blocking(std::move(read));
}

asio::awaitable<Result> receive_paste(Service& service, const AppHandle& app, DataSender tx, PasteOffer offer,
                                      PolicyFn policy, Place place) {
  // An inline text needs no fetch and no permit.
  if (offer.kind == "text" && (offer.total == 0 || !offer.text.empty())) {
    Fetched inline_text{.content = model::Text{std::move(offer.text)}, .report = "text", .folder = std::nullopt};
    co_return co_await write_fetched(service, std::move(inline_text), policy);
  }
  auto permit = service.paste_permits().try_acquire();
  if (!permit) co_return std::unexpected(std::string(kBusy));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  pull::Pull p{.tx = tx,
               .cancel = cancel,
               .progress = stop_without_right(policy, cancel),
               .total = offer.total,
               .clip = offer.clip,
               .slots = place.slots != nullptr ? place.slots : &service.transfers()};
  auto got = co_await fetch(service.pull_folders(), app, p, offer, policy);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return co_await write_fetched(service, std::move(*got), policy);
}

OnClip make_on_clip(Service& service, AppHandle app, std::string peer, std::uint64_t sid, DataSender tx,
                    PolicyFn policy, FilesFn files, MakeDrag make_drag, Place place) {
  service.set_app(app);
  if (place.slots == nullptr) place.slots = &service.transfers();
  auto st = std::make_shared<Session>();
  st->service = &service;
  st->app = std::move(app);
  st->peer = std::move(peer);
  st->sid = sid;
  st->tx = std::move(tx);
  st->policy = std::move(policy);
  st->files = std::move(files);
  st->place = place;
  st->offers = std::make_shared<offers::Offers>(*place.sends, place.executor, *place.clock);
  st->tasks.emplace(place.executor);
  // The host's offers go only while the session may have them.
  st->offers->set_gate([policy = st->policy, files = st->files](const offers::Prepared& p) {
    return policy() && (p.kind != "files" || files());
  });
  // Register the session, dropping an older entry of its id after the lock.
  Sub sub{.name = st->peer,
          .tx = st->tx,
          .policy = std::make_shared<const PolicyFn>(st->policy),
          .files = std::make_shared<const FilesFn>(st->files),
          .offers = st->offers,
          .watch = false};
  std::optional<Sub> replaced;
  service.subs([&](std::map<std::uint64_t, Sub>& m) {
    if (auto it = m.find(sid); it != m.end()) replaced.emplace(std::exchange(it->second, std::move(sub)));
    else m.emplace(sid, std::move(sub));
  });
  replaced.reset();
  st->registration.emplace(service, sid, st->offers.get());
  if (make_drag) {
    st->drag = make_drag(DragParts{.service = &service,
                                   .app = st->app,
                                   .peer = st->peer,
                                   .sid = sid,
                                   .tx = st->tx,
                                   .policy = with_files(st->policy, st->files),
                                   .offers = st->offers,
                                   .pastes = st->pastes,
                                   .place = place});
  }
  return [st](wire::DataMsg msg) { (*st)(std::move(msg)); };
}

}  // namespace quillory::clipboard::host
