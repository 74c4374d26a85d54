#include "app/viewer/dragdrop/client.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>

#include "app/shared/clipboard/offers.h"
#include "app/shared/clipboard/pull.h"
#include "app/shared/dragdrop/internal/log.h"
#include "app/shared/events/events.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "base/rt/recv_within.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::dragdrop::client {

namespace {

namespace data = wire::data;
namespace cc = clipboard::client;
using internal::logger;

std::string session_text() { return std::string(i18n::t("err.session")); }

template <class G, class F>
auto locked(G& g, F&& action) {
  std::lock_guard lock(g.mu);
  return action(g.value);
}

asio::awaitable<void> send_end(DataSender tx, std::uint32_t seq, bool dropped, bool release) {
  wire::DataMsg end = data::DragEnd{.seq = seq, .dropped = dropped, .release = release};
  (void)co_await tx.send(std::move(end));
}

}  // namespace

// ---- the records of one app's drag-outs --------------------------------------------------

// True for the one caller that may send the DragEnd of (play, seq).
bool Drags::claim_end(std::uint64_t play, std::uint32_t seq) {
  return locked(ends_, [&](std::set<Key>& ends) { return ends.insert(Key{play, seq}).second; });
}

void Drags::drop_wait(std::uint64_t play, std::uint32_t seq) {
  std::optional<rt::OneshotSender<data::DragOffer>> gone;
  locked(waits_, [&](auto& waits) {
    if (auto it = waits.find(Key{play, seq}); it != waits.end()) {
      gone.emplace(std::move(it->second));
      waits.erase(it);
    }
  });
}

// A refused drag-out: its DragEnd without waiting, dropped when the channel
// is full or closed.
void Drags::end_now(DataSender tx, std::uint64_t play, std::uint32_t seq) {
  if (!claim_end(play, seq)) return;
  wire::DataMsg end = data::DragEnd{.seq = seq, .dropped = false, .release = false};
  (void)tx.try_send(std::move(end));
}

asio::awaitable<void> Drags::watchdog(cc::Clock* clock, std::uint64_t play, std::uint32_t seq, bool dropped,
                                      DataSender tx) {
  co_await rt::sleep_for(*clock, kEndWatchdog);
  if (!take_unended(play, seq) || !claim_end(play, seq)) co_return;
  logger()->info("drag: the UI did not end a drag out; the host cancels it (id: {}, seq: {})", play, seq);
  co_await send_end(std::move(tx), seq, dropped, /*release=*/true);
}

// The local drag's callbacks of the drag-out (play, seq).
os::LocalDrag Drags::local_drag(const App& app, std::uint64_t play, std::uint32_t seq, const DataSender& tx,
                                Checked checked, std::shared_ptr<DragState> state) {
  using Fetch = std::function<std::expected<void, std::string>(std::size_t, const fs::path&)>;
  using Ended = std::function<void(bool, std::optional<std::pair<double, double>>)>;
  os::LocalDrag drag{.names = std::move(checked.names), .folders = std::move(checked.folders)};
  drag.fetch = std::make_shared<const Fetch>(
      [state = std::move(state)](std::size_t i, const fs::path& dest) { return state->fetch(i, dest); });
  drag.started = std::make_shared<const std::function<void()>>(
      [app, play, seq] { events::emit_by(app.emit, "drag-out-started", StartedEvent{.id = play, .seq = seq}); });
  drag.ended = std::make_shared<const Ended>([this, closed = closed_, app, play, seq, tx](
                                                 bool dropped, std::optional<std::pair<double, double>> at) {
    // Held for the whole call, so that a close waits for it and no later call
    // reaches this Drags or the runtime.
    std::lock_guard lock(closed->mu);
    if (closed->value) return;
    locked(unended_, [&](std::vector<Key>& unended) { unended.push_back(Key{play, seq}); });
    (void)watchdogs_.adopt(rt::spawn(app.executor, watchdog(app.clock, play, seq, dropped, tx), "drag-out-watchdog"));
    EndedEvent ended{.id = play, .seq = seq, .dropped = dropped, .x = std::nullopt, .y = std::nullopt};
    if (at) {
      ended.x = at->first;
      ended.y = at->second;
    }
    events::emit_by(app.emit, "drag-out-ended", ended);
  });
  return drag;
}

// ---- the drop ------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> send_drop(cc::Plays& plays, App app, std::uint64_t play,
                                                      std::vector<std::string> paths, double x, double y) {
  if (paths.empty()) co_return std::nullopt;
  auto fail = [&](std::string why) -> std::optional<std::string> {
    cc::emit_files_done(app, play, "drop", false, why, {});
    return why;
  };
  const auto features = plays.host_drag_features(play);
  if (!features) co_return fail(session_text());
  if (!features->first) co_return fail(std::string(kNoDrop));
  if (cc::view_only(app, play)) co_return fail(std::string(kViewOnly));
  if (!std::isfinite(x) || !std::isfinite(y)) co_return fail(std::string(kBadPoint));
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  cc::emit_progress(app, play, "prepare", 0, 0);

  std::vector<fs::path> list(paths.begin(), paths.end());
  auto prepare = [list = std::move(list)] {
    return clipboard::offers::Prepared::files(list, [](const fs::path&) { return true; });
  };
  std::optional<std::expected<clipboard::offers::Prepared, std::string>> prepared;
  try {
    prepared = co_await rt::spawn_blocking(std::move(prepare));
  } catch (const std::exception& e) {
    logger()->warn("drag: a background task failed: {}", e.what());
  }
  if (!prepared) co_return fail(std::string(clipboard::pull::kTaskFailed));
  if (!*prepared) co_return fail(std::move(prepared->error()));
  auto offer = std::make_shared<const clipboard::offers::Prepared>(std::move(**prepared));
  logger()->info("drag: files dropped on the video (id: {}, count: {}, total: {})", play, offer->count, offer->total);

  cc::OfferMessage drop = [x, y](const clipboard::offers::Prepared& p, std::uint32_t clip) {
    return wire::DataMsg(
        data::DropFiles{.clip = clip, .x = x, .y = y, .count = p.count, .total = p.total, .names = p.names});
  };
  const auto outcome = co_await plays.send_offer(app, play, "drop", offer, /*inline_item=*/false, std::move(drop));
  if (!outcome) co_return fail(session_text());
  if (!outcome->first) co_return fail(outcome->second);
  cc::emit_files_done(app, play, "drop", true, {}, {});
  co_return std::nullopt;
}

// ---- the drag-out ------------------------------------------------------------------

Drags::~Drags() { close(); }

void Drags::close() {
  locked(*closed_, [](bool& closed) { closed = true; });
  watchdogs_.stop_and_wait();
}

void Drags::set_local_drags(LocalDrags drags) {
  LocalDrags old = locked(source_, [&](LocalDrags& s) { return std::exchange(s, std::move(drags)); });
}

void Drags::on_msg(std::uint64_t play, const data::DragOffer& offer) {
  std::optional<rt::OneshotSender<data::DragOffer>> waiting;
  locked(waits_, [&](auto& waits) {
    if (auto it = waits.find(Key{play, offer.seq}); it != waits.end()) {
      waiting.emplace(std::move(it->second));
      waits.erase(it);
    }
  });
  if (waiting) (void)waiting->send(offer);
}

std::optional<Checked> check_offer(std::uint32_t clip, std::uint32_t count, std::uint64_t total,
                                   const std::vector<std::string>& names, const std::vector<bool>& folders) {
  if (clip == 0 || names.empty() || names.size() > kDragNames || folders.size() != names.size() ||
      total > kDragTotal || count > kDragCount) {
    return std::nullopt;
  }
  std::vector<std::string> shown;
  shown.reserve(names.size());
  for (const auto& n : names) {
    std::string s = clipboard::model::shown_name(n);
    shown.push_back(s.empty() ? std::string("file") : std::move(s));
  }
  return Checked{.names = unique_names(shown), .folders = folders};
}

std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    if (taken.insert(text::to_lower(name)).second) {
      out.push_back(name);
      continue;
    }
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot != 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : std::string();
    for (std::uint64_t n = 2;; ++n) {
      std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
      if (taken.insert(text::to_lower(candidate)).second) {
        out.push_back(std::move(candidate));
        break;
      }
    }
  }
  return out;
}

bool Drags::take_unended(std::uint64_t play, std::uint32_t seq) {
  return locked(unended_, [&](std::vector<Key>& unended) { return std::erase(unended, Key{play, seq}) > 0; });
}

asio::awaitable<std::expected<bool, std::string>> Drags::drag_out(App app, std::uint64_t play) {
  const auto features = plays_.host_drag_features(play);
  if (!features || !features->second) co_return false;
  const LocalDrags source = locked(source_, [](LocalDrags& s) { return s; });
  if (!source.available || !source.begin || !source.available()) co_return false;
  if (cc::view_only(app, play)) co_return false;
  auto tx = plays_.data_tx(play);
  if (!tx) co_return std::unexpected(session_text());

  const std::uint32_t cancels = cancels_.load();
  const std::uint32_t seq = seq_.fetch_add(1) + 1;
  locked(last_, [&](auto& last) { last.insert_or_assign(play, seq); });
  auto [offer_tx, offer_rx] = rt::Oneshot<data::DragOffer>::make();
  std::optional<rt::OneshotSender<data::DragOffer>> replaced;
  locked(waits_, [&](auto& waits) {
    if (auto it = waits.find(Key{play, seq}); it != waits.end()) replaced.emplace(std::move(it->second));
    waits.insert_or_assign(Key{play, seq}, std::move(offer_tx));
  });
  replaced.reset();
  wire::DataMsg ask = data::DragOut{.seq = seq};
  if (!co_await tx->send(std::move(ask))) {
    drop_wait(play, seq);
    co_return false;
  }
  auto got = co_await rt::recv_within(*app.clock, kOfferWait, offer_rx);
  drop_wait(play, seq);
  if (!got || !*got) {
    logger()->info("drag: no answer of the host to a drag out (id: {}, seq: {})", play, seq);
    end_now(*tx, play, seq);
    co_return false;
  }
  if (cancels_.load() != cancels) co_return false;
  const data::DragOffer offer = std::move(**got);
  auto checked = check_offer(offer.clip, offer.count, offer.total, offer.names, offer.folders);
  if (!checked) {
    end_now(*tx, play, seq);
    co_return false;
  }
  auto state = std::make_shared<DragState>(plays_, app, play, offer.clip, offer.total, checked->names.size());
  logger()->info("drag: the host drags files, a local drag can start (id: {}, seq: {}, clip: {}, count: {}, total: {})",
                 play, seq, offer.clip, offer.count, offer.total);
  auto begun = co_await source.begin(local_drag(app, play, seq, *tx, std::move(*checked), std::move(state)));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  co_return true;
}

asio::awaitable<void> Drags::drag_out_end(std::uint64_t play, std::uint32_t seq, bool dropped, bool release) {
  if (!take_unended(play, seq)) co_return;
  auto tx = plays_.data_tx(play);
  if (!tx || !claim_end(play, seq)) co_return;
  co_await send_end(std::move(*tx), seq, dropped, release);
}

asio::awaitable<void> Drags::drag_out_cancel(std::uint64_t play, bool release) {
  cancels_.fetch_add(1);
  const LocalDrags source = locked(source_, [](LocalDrags& s) { return s; });
  if (source.cancel) source.cancel();
  const auto latest = locked(last_, [&](auto& last) -> std::optional<std::uint32_t> {
    if (auto it = last.find(play); it != last.end()) return it->second;
    return std::nullopt;
  });
  auto tx = plays_.data_tx(play);
  if (!latest || !tx || !claim_end(play, *latest)) co_return;
  (void)take_unended(play, *latest);
  co_await send_end(std::move(*tx), *latest, /*dropped=*/false, release);
}

// ---- the fetch of a drag-out --------------------------------------------------------

DragState::DragState(cc::Plays& plays, App app, std::uint64_t play, std::uint32_t clip, std::uint64_t total,
                     std::size_t items)
    : plays_(plays), app_(std::move(app)), play_(play), clip_(clip), total_(total), remaining_(items) {}

std::expected<void, std::string> DragState::fetch(std::size_t index, const fs::path& dest) {
  // The pull's transfers are served by the runtime's workers: waiting for
  // them on one of those could starve them.
  if (rt::on_runtime_worker()) return std::unexpected(std::string("drag: fetch on a runtime worker"));
  std::call_once(once_, [&] {
    try {
      cell_ = rt::spawn(app_.executor, pull_all(), "drag-out-fetch").block();
    } catch (const std::exception& e) {
      logger()->warn("drag: a background task failed: {}", e.what());
      cell_ = std::unexpected(std::string(clipboard::pull::kTaskFailed));
    }
  });
  std::expected<void, std::string> answer;
  if (!*cell_) {
    answer = std::unexpected(cell_->error());
  } else if (index < (*cell_)->items.size()) {
    answer = os::move_item((*cell_)->items[index], dest);
  } else {
    answer = std::unexpected(std::string(kFewerItems));
  }
  if (remaining_.fetch_sub(1) == 1 && *cell_) {
    std::error_code ec;
    fs::remove_all((*cell_)->folder, ec);
  }
  return answer;
}

asio::awaitable<DragState::Result> DragState::pull_all() {
  Result pulled = co_await pull_into();
  cc::emit_files_done(app_, play_, "drag", pulled.has_value(), pulled ? std::string() : pulled.error(), {});
  co_return pulled;
}

asio::awaitable<DragState::Result> DragState::pull_into() {
  auto make = [dir = &plays_.private_tmp()]() -> std::expected<fs::path, std::string> {
    auto tmp = dir->dir();
    if (!tmp) return std::unexpected(tmp.error().text());
    return clipboard::pull::new_folder(*tmp);
  };
  std::optional<std::expected<fs::path, std::string>> made;
  try {
    made = co_await rt::spawn_blocking(std::move(make));
  } catch (const std::exception& e) {
    logger()->warn("drag: a background task failed: {}", e.what());
  }
  if (!made) co_return std::unexpected(std::string(clipboard::pull::kTaskFailed));
  if (!*made) co_return std::unexpected(std::move(made->error()));
  const fs::path folder = std::move(**made);
  const fs::path items = folder / "items";
  std::error_code ec;
  fs::create_directories(items, ec);
  if (ec) co_return std::unexpected(ec.message());
  auto pull = plays_.host_pull(app_, play_, clip_, total_, "drag");
  if (!pull) co_return std::unexpected(session_text());
  cc::emit_progress(app_, play_, "drag", 0, total_);
  auto got = co_await pull->files(items, folder);
  if (!got) {
    fs::remove_all(folder, ec);
    co_return std::unexpected(std::move(got.error()));
  }
  co_return Pulled{.folder = folder, .items = std::move(*got)};
}

}  // namespace quillory::dragdrop::client
