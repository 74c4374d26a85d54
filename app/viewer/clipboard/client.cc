#include "app/viewer/clipboard/client.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>
#include <variant>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/internal/log.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/events/events.h"
#include "app/shared/files/received_dir.h"
#include "app/shared/files/save.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "base/overload.h"
#include "base/rt/recv_within.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/service/frame.h"
#include "core/service/message.h"

namespace quillory::clipboard::client {

namespace {

namespace data = wire::data;
using internal::logger;

void emit_done(const App& app, DoneEvent done) { events::emit_by(app.emit, "clip-done", done); }

std::string kind_of(const model::Content& content) {
  return std::visit(quillory_base::Overload{[](const model::Text&) { return std::string("text"); },
                                            [](const model::Image&) { return std::string("image"); },
                                            [](const model::Files&) { return std::string("files"); }},
                    static_cast<const model::Content::variant&>(content));
}

// Runs `job` on the blocking pool; an exception becomes the pull's
// kTaskFailed text (for jobs with a text error) or nothing.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> blocking(F job) {
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    logger()->warn("clipboard: a background task failed: {}", e.what());
    co_return std::nullopt;
  }
}

std::string task_failed() { return std::string(pull::kTaskFailed); }

// ---- the host's messages --------------------------------------------------------

void on_offer(Plays& plays, const App& app, std::uint64_t play, const data::ClipOffer& offer) {
  if (offer.paste) return;
  OfferEvent event{.id = play, .clip = offer.clip, .kind = offer.kind, .count = offer.count, .total = offer.total,
                   .names = {}};
  for (std::size_t i = 0; i < offer.names.size() && i < kShownNames; ++i) {
    event.names.push_back(model::shown_name(offer.names[i]));
  }
  auto kept = plays.with_play(play, [&](PlayClip& pc) {
    if (pc.host_offers.size() >= kHostOffers) pc.host_offers.clear();
    pc.host_offers.insert_or_assign(event.clip, event);
  });
  if (!kept) return;
  logger()->info("clipboard: the host offers an item (id: {}, clip: {}, kind: {}, count: {}, total: {})", play,
                 event.clip, event.kind, event.count, event.total);
  events::emit_by(app.emit, "clip-offer", event);
}

void on_get(Plays& plays, std::uint64_t play, const data::ClipGet& get) {
  plays.with_play(play, [&](PlayClip& pc) {
    auto found = pc.offers->find(get.clip);
    if (!found) return;
    pc.asked.insert(get.clip);
    pc.activity = pc.app.clock->now();
    if (get.index != offers::kManifestIndex) {
      std::uint64_t before = 0;
      const std::size_t n = std::min<std::size_t>(get.index, found->parts.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (found->parts[i]) before += found->parts[i]->size;
      }
      pc.done_bytes = before;
    }
    pc.part_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    pc.offers->serve(pc.data_tx, get.clip, get.index, get.xfer, pc.part_bytes, nullptr);
  });
}

void on_done(Plays& plays, std::uint64_t play, const data::ClipDone& done) {
  plays.with_play(play, [&](PlayClip& pc) {
    if (auto it = pc.waiters.find(done.clip); it != pc.waiters.end()) {
      auto tx = std::move(it->second);
      pc.waiters.erase(it);
      (void)tx.send(Outcome{done.ok, done.error});
      return;
    }
    if (done.ok || !pc.pull_failed || pc.pull_clip != done.clip) return;
    std::string why = done.error.empty() ? std::string(kCouldNotSend)
                                         : std::string(text::truncate_scalars(done.error, kFailureChars));
    std::lock_guard lock(pc.pull_failed->mu);
    pc.pull_failed->text = std::move(why);
  });
}

// ---- the paste ------------------------------------------------------------------

struct Read {
  model::Content content;
  std::optional<std::uint64_t> count;
};

// The item is new for the host: not the one we wrote from the host and
// still in the clipboard, not the one last known on both sides.
std::optional<bool> is_new(Plays& plays, std::uint64_t play, const Read& got, std::uint64_t hash) {
  return plays.with_play(play, [&](PlayClip& pc) {
    if (got.count && pc.written_count && *got.count == *pc.written_count) return false;
    return !pc.last_hash || *pc.last_hash != hash;
  });
}

void close_offer(Plays& plays, std::uint64_t play, std::uint32_t clip, bool failed) {
  std::shared_ptr<offers::Offers> store;
  plays.with_play(play, [&](PlayClip& pc) {
    pc.waiters.erase(clip);
    pc.asked.erase(clip);
    if (failed) store = pc.offers;
  });
  if (store) store->remove(clip);
}

// ---- take ---------------------------------------------------------------------

using Paths = std::vector<std::string>;
using TakeResult = std::expected<Paths, std::string>;

struct Offered {
  OfferEvent offer;
  DataSender tx;
};

asio::awaitable<std::expected<std::string, std::string>> read_file(fs::path path) {
  auto job = [path = std::move(path)]() -> std::expected<std::string, std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto got = co_await blocking(std::move(job));
  if (!got) co_return std::unexpected(task_failed());
  co_return std::move(*got);
}

// The offer's one part, pulled into `work` as `name` (at most `limit` bytes)
// and read back.
asio::awaitable<std::expected<std::string, std::string>> pull_part(const pull::Pull& p, const OfferEvent& offer,
                                                                   const fs::path& work, std::string_view name,
                                                                   std::uint64_t limit) {
  auto saved = co_await p.part(offer.total, work, std::string(name), limit, 0, 0);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return co_await read_file(*saved);
}

asio::awaitable<TakeResult> take_text(Plays& plays, std::uint64_t play, const pull::Pull& p, const OfferEvent& offer,
                                      const fs::path& work) {
  if (offer.total > kTextLimit) co_return std::unexpected(std::string(kTextTooLong));
  auto bytes = co_await pull_part(p, offer, work, model::kTextPartName, kTextLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) co_return std::unexpected(std::string(kNotUtf8));
  model::Content item = model::Text{std::move(*bytes)};
  auto written = co_await plays.write_guarded(play, std::move(item));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Paths{};
}

asio::awaitable<TakeResult> take_image(Plays& plays, std::uint64_t play, const pull::Pull& p, const OfferEvent& offer,
                                       const fs::path& work, bool to_clipboard) {
  if (offer.total > kImageLimit) co_return std::unexpected(std::string(kImageTooLarge));
  auto bytes = co_await pull_part(p, offer, work, model::kImagePartName, kImageLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  const std::span<const std::uint8_t> png(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  if (to_clipboard) {
    auto decode = [png] { return encode::rgba_from_png(png); };
    auto image = co_await blocking(std::move(decode));
    if (!image) co_return std::unexpected(task_failed());
    if (!*image) co_return std::unexpected(std::move(image->error()));
    model::Content item = model::Image{.width = (*image)->width, .height = (*image)->height, .rgba = std::move((*image)->rgba)};
    auto written = co_await plays.write_guarded(play, std::move(item));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return Paths{};
  }
  auto save = [png]() -> std::optional<fs::path> {
    auto s = files::save_received_file(kImageFileName, png);
    if (!s) return std::nullopt;
    return s->path;
  };
  auto kept = co_await blocking(std::move(save));
  if (!kept) co_return std::unexpected(task_failed());
  if (!*kept) co_return std::unexpected(std::string(kImageNotSaved));
  co_return Paths{text::from_utf8_lossy((*kept)->string())};
}

asio::awaitable<TakeResult> take_files(Plays& plays, std::uint64_t play, const pull::Pull& p, const OfferEvent& offer,
                                       const fs::path& work, bool to_clipboard) {
  if (offer.count > kFilesCount || offer.total > kFilesTotal) co_return std::unexpected(std::string(kTooManyFiles));
  auto find = [] { return files::received_dir(); };
  auto dest = co_await blocking(std::move(find));
  if (!dest) co_return std::unexpected(task_failed());
  auto made = co_await p.files(*dest, work);
  if (!made) co_return std::unexpected(std::move(made.error()));
  Paths out;
  for (const auto& path : *made) out.push_back(text::from_utf8_lossy(path.string()));
  if (to_clipboard) {
    model::Content item = model::Files{*made};
    auto written = co_await plays.write_guarded(play, std::move(item));
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return out;
}

asio::awaitable<TakeResult> take_into(Plays& plays, std::uint64_t play, const pull::Pull& p, const OfferEvent& offer,
                                      const fs::path& work, bool to_clipboard) {
  if (offer.kind == "text") co_return co_await take_text(plays, play, p, offer, work);
  if (offer.kind == "image") co_return co_await take_image(plays, play, p, offer, work, to_clipboard);
  if (offer.kind == "files") co_return co_await take_files(plays, play, p, offer, work, to_clipboard);
  co_return std::unexpected(std::string(kUnknownItem) + text::quoted(offer.kind));
}

// The take in a work folder of its own, removed with everything in it
// whatever happened.
asio::awaitable<TakeResult> take(Plays& plays, std::uint64_t play, const pull::Pull& p, const OfferEvent& offer,
                                 bool to_clipboard) {
  auto make = [dir = &plays.private_tmp()]() -> std::expected<fs::path, std::string> {
    auto tmp = dir->dir();
    if (!tmp) return std::unexpected(tmp.error().text());
    return pull::new_folder(*tmp);
  };
  auto work = co_await blocking(std::move(make));
  if (!work) co_return std::unexpected(task_failed());
  if (!*work) co_return std::unexpected(std::move(work->error()));
  auto result = co_await take_into(plays, play, p, offer, **work, to_clipboard);
  auto remove = [folder = **work] {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return true;
  };
  (void)co_await blocking(std::move(remove));
  co_return result;
}

}  // namespace

// ---- the records and the queries --------------------------------------------------------

void Plays::clear() {
  std::map<std::uint64_t, PlayClip> gone;  // dropped after the unlock
  std::lock_guard lock(mu_);
  gone.swap(map_);
}

asio::awaitable<void> Plays::stop() { co_await tasks_.stop(); }

asio::awaitable<void> Plays::watch(std::uint64_t play, DataSender tx, Clock* clock) {
  for (std::size_t turn = 0;; ++turn) {
    const auto delay = turn < std::size(kWatchFirst) ? kWatchFirst[turn] : kWatchEvery;
    co_await rt::sleep_for(*clock, delay);
    wire::DataMsg ask = data::ClipWatch{true};
    if (co_await tx.send(std::move(ask))) continue;
    // The session ended; a newer one registered under this id stays.
    std::optional<PlayClip> gone;
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(play);
      if (it != map_.end() && it->second.data_tx.is_closed()) {
        gone.emplace(std::move(it->second));
        map_.erase(it);
      }
    }
    co_return;
  }
}

KeySink session_keys(quillory_core::connection::session::SessionSender sender) {
  return [sender = std::move(sender)](wire::InputEvent event) -> asio::awaitable<void> {
    quillory_core::service::Message m = quillory_core::service::msg::Input{std::move(event)};
    (void)co_await quillory_core::service::send_via(std::move(m), sender);
  };
}

void Plays::on_play_start(App app, std::uint64_t play, const std::vector<std::string>& features, bool game,
                          DataSender data_tx, KeySink session) {
  if (game) return;
  auto has = [&](std::string_view f) { return std::ranges::find(features, f) != features.end(); };
  PlayClip pc;
  pc.clip_feature = has("clip");
  pc.drop_feature = has("drop");
  pc.drag_out_feature = has("drag-out");
  pc.app = app;
  pc.activity = app.clock->now();
  pc.data_tx = data_tx;
  pc.session = std::move(session);
  pc.offers = std::make_shared<offers::Offers>(*app.sends, app.executor, *app.clock);
  const bool clip = pc.clip_feature;
  std::optional<PlayClip> replaced;
  {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(play); it != map_.end()) {
      replaced.emplace(std::exchange(it->second, std::move(pc)));
    } else {
      map_.emplace(play, std::move(pc));
    }
  }
  replaced.reset();
  logger()->info("clipboard: the sync of this session starts (id: {}, host_clip: {})", play, clip);
  (void)tasks_.adopt(rt::spawn(app.executor, watch(play, std::move(data_tx), app.clock), "clip-sync-watch"));
}

void Plays::on_msg(const App& app, std::uint64_t play, const wire::DataMsg& msg) {
  std::visit(quillory_base::Overload{
                 [&](const data::ClipOffer& o) { on_offer(*this, app, play, o); },
                 [&](const data::ClipGet& g) { on_get(*this, play, g); },
                 [&](const data::ClipDone& d) { on_done(*this, play, d); },
                 [](const auto&) {},
             },
             static_cast<const wire::DataMsg::variant&>(msg));
}

void Plays::on_text(std::uint64_t play, std::string_view text) {
  const std::uint64_t hash = model::hash_text(text);
  with_play(play, [&](PlayClip& pc) { pc.last_hash = hash; });
}

std::optional<DataSender> Plays::data_tx(std::uint64_t play) {
  return with_play(play, [](PlayClip& pc) { return pc.data_tx; });
}

bool view_only(const App& app, std::uint64_t play) {
  if (!app.state) return false;
  std::lock_guard lock(app.state->plays_mu);
  auto it = app.state->plays.find(play);
  return it != app.state->plays.end() && it->second.view_only;
}

std::optional<std::pair<bool, bool>> Plays::host_drag_features(std::uint64_t play) {
  return with_play(play, [](PlayClip& pc) { return std::pair(pc.drop_feature, pc.drag_out_feature); });
}

std::optional<pull::Pull> Plays::host_pull(const App& app, std::uint64_t play, std::uint32_t clip,
                                           std::uint64_t total, std::string phase) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto failed = std::make_shared<pull::Failed>();
  auto tx = with_play(play, [&](PlayClip& pc) {
    pc.cancel = cancel;
    pc.pull_clip = clip;
    pc.pull_failed = failed;
    return pc.data_tx;
  });
  if (!tx) return std::nullopt;
  return pull::Pull{.tx = std::move(*tx),
                    .cancel = cancel,
                    .progress = progress_fn(app, play, std::move(phase)),
                    .failed = failed,
                    .total = total,
                    .clip = clip,
                    .slots = &transfers_};
}

std::shared_ptr<const pull::ProgressFn> progress_fn(const App& app, std::uint64_t play, std::string phase) {
  struct Last {
    std::mutex mu;  // a leaf lock, held while the event is raised
    Clock::time_point at;
  };
  auto last = std::make_shared<Last>();
  last->at = app.clock->now() - std::chrono::seconds(1);
  return std::make_shared<const pull::ProgressFn>(
      [app, play, phase = std::move(phase), last](std::uint64_t done, std::uint64_t total) {
        std::lock_guard lock(last->mu);
        const auto now = app.clock->now();
        if (now - last->at < kProgressEvery) return;
        last->at = now;
        events::emit_by(app.emit, "clip-progress", ProgressEvent{.id = play, .phase = phase, .done = done, .total = total});
      });
}

void emit_progress(const App& app, std::uint64_t play, std::string_view phase, std::uint64_t done,
                   std::uint64_t total) {
  events::emit_by(app.emit, "clip-progress", ProgressEvent{.id = play, .phase = std::string(phase), .done = done, .total = total});
}

void emit_files_done(const App& app, std::uint64_t play, std::string_view phase, bool ok, std::string error,
                     std::vector<std::string> paths) {
  emit_done(app, DoneEvent{.id = play,
                           .phase = std::string(phase),
                           .ok = ok,
                           .error = std::move(error),
                           .kind = "files",
                           .paths = std::move(paths),
                           .clipboard = false});
}

// ---- the paste ----------------------------------------------------------------------

bool Plays::gate(std::uint64_t play, const wire::InputEvent& event) {
  const auto* key = std::get_if<wire::event::Key>(&event);
  if (!key) return true;
  std::optional<App> start;
  auto action = with_play(play, [&](PlayClip& pc) {
    auto a = pc.gate.on_key(key->code, key->down, pc.clip_feature);
    if (a == model::KeyAction::Hold) start = pc.app;
    return a;
  });
  if (!action) return true;
  if (start) (void)tasks_.adopt(rt::spawn(start->executor, paste(*start, play), "clip-paste"));
  return *action == model::KeyAction::Pass;
}

asio::awaitable<void> Plays::paste(App app, std::uint64_t play) {
  const bool replay = co_await paste_sync(app, play);
  std::vector<model::KeyEvent> keys;
  auto sink = with_play(play, [&](PlayClip& pc) {
    if (replay) keys = pc.gate.finish();
    else pc.gate.held.reset();
    return pc.session;
  });
  if (!sink || !*sink) co_return;
  for (auto [code, down] : keys) {
    wire::InputEvent key = wire::event::Key{.code = code, .down = down};
    co_await (*sink)(std::move(key));
  }
}

asio::awaitable<bool> Plays::paste_sync(App app, std::uint64_t play) {
  if (view_only(app, play)) co_return true;
  auto read_now = [clipboard = &clipboard_]() -> std::optional<Read> {
    auto item = os::read(*clipboard, /*allow_image=*/true);
    if (!item) return std::nullopt;
    return Read{.content = std::move(*item), .count = os::live_change_count(*clipboard)};
  };
  auto got = co_await blocking(std::move(read_now));
  if (!got || !*got) co_return true;
  Read read = std::move(**got);
  const std::uint64_t hash = read.content.hash();
  auto fresh = is_new(*this, play, read, hash);
  if (!fresh || !*fresh) co_return true;
  const std::string kind = kind_of(read.content);
  if (kind != "text") emit_progress(app, play, "prepare", 0, 0);
  auto prepare = [content = std::move(read.content)] {
    return offers::Prepared::from_content(content, [](const fs::path&) { return true; });
  };
  auto prepared = co_await blocking(std::move(prepare));
  if (!prepared) co_return true;
  if (!*prepared) {
    logger()->info("clipboard: the item does not go to the host (e: {}, kind: {})", prepared->error(), kind);
    emit_done(app, DoneEvent{.id = play, .phase = "paste", .ok = false, .error = prepared->error(), .kind = kind,
                             .paths = {}, .clipboard = false});
    co_return false;
  }
  auto offer = std::make_shared<const offers::Prepared>(std::move(**prepared));
  const bool inline_item = kind == "text" && !offer->text.empty();
  OfferMessage paste_offer = [](const offers::Prepared& p, std::uint32_t clip) {
    return wire::DataMsg(p.offer(clip, /*paste=*/true));
  };
  std::string phase = "send";
  auto outcome = co_await send_offer(app, play, std::move(phase), offer, inline_item, std::move(paste_offer));
  if (!outcome) co_return false;
  if (outcome->first) {
    with_play(play, [&](PlayClip& pc) { pc.last_hash = hash; });
    if (!inline_item) {
      emit_done(app, DoneEvent{.id = play, .phase = "paste", .ok = true, .error = {}, .kind = kind, .paths = {},
                               .clipboard = false});
    }
    co_return true;
  }
  logger()->info("clipboard: the paste on the host did not get the item (e: {}, kind: {})", outcome->second, kind);
  emit_done(app, DoneEvent{.id = play, .phase = "paste", .ok = false, .error = outcome->second, .kind = kind,
                           .paths = {}, .clipboard = false});
  co_return outcome->second == kNoAnswer;
}

asio::awaitable<std::optional<Outcome>> Plays::send_offer(App app, std::uint64_t play, std::string phase,
                                                          std::shared_ptr<const offers::Prepared> prepared,
                                                          bool inline_item, OfferMessage message) {
  auto [outcome_tx, outcome_rx] = rt::Oneshot<Outcome>::make();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Clock& clock = *app.clock;
  std::uint32_t clip = 0;
  auto tx = with_play(play, [&](PlayClip& pc) {
    clip = pc.offers->add(prepared);
    pc.waiters.insert_or_assign(clip, std::move(outcome_tx));
    pc.cancel = cancel;
    pc.activity = clock.now();
    pc.done_bytes = 0;
    pc.part_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    return pc.data_tx;
  });
  if (!tx) co_return std::nullopt;
  const wire::DataMsg msg = message(*prepared, clip);
  const std::uint64_t total = prepared->total;
  int sends = 0;
  std::optional<Clock::time_point> last_send;
  std::uint64_t seen = 0;
  std::optional<Outcome> result;
  for (;;) {
    const bool asked = with_play(play, [&](PlayClip& pc) { return pc.asked.contains(clip); }).value_or(false);
    if (!asked && sends < kSends && (!last_send || clock.now() - *last_send >= kResendGap)) {
      ++sends;
      last_send = clock.now();
      wire::DataMsg copy = msg;
      if (!co_await tx->send(std::move(copy))) break;
    }
    auto answer = co_await rt::recv_within(clock, kPoll, outcome_rx);
    if (answer) {
      if (*answer) result = std::move(**answer);
      break;
    }
    if (cancel->load()) {
      result = Outcome{false, std::string(kCancelled)};
      break;
    }
    std::optional<Clock::duration> idle;
    std::uint64_t bytes = 0;
    with_play(play, [&](PlayClip& pc) {
      bytes = pc.done_bytes + pc.part_bytes->load();
      idle = clock.now() - pc.activity;
      if (bytes != seen) {
        seen = bytes;
        pc.activity = clock.now();
      }
    });
    if (!idle) break;
    const bool still_asked = with_play(play, [&](PlayClip& pc) { return pc.asked.contains(clip); }).value_or(false);
    if (!inline_item) {
      if (!still_asked && sends >= kSends && *idle > kNoAskIdle) {
        result = Outcome{false, std::string(kNoAnswer)};
        break;
      }
      if (*idle > kStallIdle) {
        result = Outcome{false, std::string(kStopped)};
        break;
      }
      emit_progress(app, play, phase, std::min(bytes, total), total);
    } else {
      if (sends >= kSends && *idle > kInlineIdle) {
        result = Outcome{false, std::string(kNoAnswer)};
        break;
      }
      if (*idle > kStallIdle) {
        result = Outcome{false, std::string(kStopped)};
        break;
      }
    }
  }
  close_offer(*this, play, clip, !result || !result->first);
  co_return result;
}

asio::awaitable<std::expected<void, std::string>> Plays::write_guarded(std::uint64_t play, model::Content content) {
  struct Written {
    std::uint64_t hash = 0;
    std::optional<std::uint64_t> count;
  };
  auto write = [clipboard = &clipboard_, content = std::move(content)]() -> std::expected<Written, std::string> {
    // The count that includes our own change: a paste that reads it again
    // knows the clipboard still holds the host's item.
    auto count = os::write_counted(*clipboard, content);
    if (!count) return std::unexpected(std::move(count.error()));
    return Written{.hash = content.hash(), .count = *count};
  };
  auto done = co_await blocking(std::move(write));
  if (!done) co_return std::unexpected(task_failed());
  if (!*done) co_return std::unexpected(std::move(done->error()));
  with_play(play, [&](PlayClip& pc) {
    pc.last_hash = (*done)->hash;
    pc.written_count = (*done)->count;
  });
  co_return std::expected<void, std::string>{};
}

// ---- take and cancel ------------------------------------------------------------------

asio::awaitable<std::expected<std::vector<std::string>, std::string>> Plays::clip_take(App app, std::uint64_t play,
                                                                                      std::uint32_t clip,
                                                                                      std::string mode) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto failed = std::make_shared<pull::Failed>();
  auto found = with_play(play, [&](PlayClip& pc) -> std::optional<Offered> {
    pc.cancel = cancel;
    pc.pull_clip = clip;
    pc.pull_failed = failed;
    auto it = pc.host_offers.find(clip);
    if (it == pc.host_offers.end()) return std::nullopt;
    return Offered{.offer = it->second, .tx = pc.data_tx};
  });
  if (!found) co_return std::unexpected(std::string(i18n::t("err.session")));
  if (!*found) co_return std::unexpected(std::string(kNewerItem));
  if (view_only(app, play)) co_return std::unexpected(std::string(kViewOnly));
  const OfferEvent offer = std::move((*found)->offer);
  const bool to_clipboard = mode != "download";
  const pull::Pull p{.tx = std::move((*found)->tx),
                     .cancel = cancel,
                     .progress = progress_fn(app, play, "receive"),
                     .failed = failed,
                     .total = offer.total,
                     .clip = clip,
                     .slots = &transfers_};
  logger()->info("clipboard: a take starts (id: {}, clip: {}, kind: {}, total: {})", play, clip, offer.kind,
                 offer.total);
  auto result = co_await take(*this, play, p, offer, to_clipboard);
  with_play(play, [&](PlayClip& pc) {
    if (pc.pull_failed && pc.pull_clip == clip) pc.pull_failed.reset();
  });
  if (!result) logger()->info("clipboard: a take failed (id: {}, clip: {}, e: {})", play, clip, result.error());
  emit_done(app, DoneEvent{.id = play,
                           .phase = "take",
                           .ok = result.has_value(),
                           .error = result ? std::string() : result.error(),
                           .kind = offer.kind,
                           .paths = result ? *result : Paths{},
                           .clipboard = result.has_value() && to_clipboard});
  co_return result;
}

void Plays::clip_cancel(std::uint64_t play) {
  with_play(play, [](PlayClip& pc) { pc.cancel->store(true); });
}

}  // namespace quillory::clipboard::client
