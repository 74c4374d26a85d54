#include "app/shared/clipboard/offers.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/internal/log.h"
#include "base/json/json.h"
#include "base/log/limited.h"
#include "base/overload.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/task_set.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::clipboard::offers {
namespace {

using internal::logger;

file_send::SharedBytes share(std::string_view bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

std::expected<Prepared, std::string> from_text(const std::string& t) {
  if (t.size() > kTextMax) return std::unexpected(std::string(kTextTooLong));
  Prepared p;
  p.parts.emplace_back(Part{.name = std::string(model::kTextPartName), .source = share(t), .size = t.size()});
  if (text_fits_inline(t)) p.text = t;
  p.kind = "text";
  p.count = 1;
  p.total = t.size();
  return p;
}

std::expected<Prepared, std::string> from_image(const model::Image& image) {
  auto png = encode::png_from_rgba(image.width, image.height, image.rgba, encode::kOfferPngMax);
  if (!png) return std::unexpected(png.error());
  Prepared p;
  const std::uint64_t size = png->size();
  p.parts.emplace_back(Part{.name = std::string(model::kImagePartName),
                            .source = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png)),
                            .size = size});
  p.kind = "image";
  p.count = 1;
  p.total = size;
  return p;
}

std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The extra bytes JSON escaping adds for one byte of a string.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;  // \u00XX
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) extra[c] = 1;
  return extra;
}();

using Clock = rt::Clock;

struct Stored {
  std::uint32_t id = 0;
  std::shared_ptr<const Prepared> prepared;
  Clock::time_point at;
};

bool expired(Clock::time_point at, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kServedFor;
}

std::uint32_t random_id() { return static_cast<std::uint32_t>(quillory_core::fsutil::random_u64()); }

}  // namespace

bool text_fits_inline(std::string_view t) {
  if (t.size() > kInlineMax) return false;
  std::size_t written = 2;  // the quotes
  for (unsigned char c : t) written += 1 + kEscapeExtra[c];
  return written <= kInlineMax;
}

std::expected<Prepared, std::string> Prepared::from_content(const model::Content& content,
                                                            const model::AllowFn& allow) {
  return std::visit(quillory_base::Overload{
                        [](const model::Text& t) { return from_text(t.text); },
                        [](const model::Image& i) { return from_image(i); },
                        [&](const model::Files& f) { return files(f.paths, allow); },
                    },
                    static_cast<const model::Content::variant&>(content));
}

std::expected<Prepared, std::string> Prepared::files(const std::vector<fs::path>& paths,
                                                     const model::AllowFn& allow) {
  auto built = model::build(paths, allow);
  if (!built) return std::unexpected(built.error());
  if (built->skipped > 0) {
    logger()->info("clipboard: some copied entries do not go (links, secret or unreadable paths) (skipped: {})",
                   built->skipped);
  }
  Prepared p;
  p.manifest = share(json::write(model::Manifest{built->entries}));
  for (std::size_t i = 0; i < built->entries.size(); ++i) {
    const model::Entry& e = built->entries[i];
    if (e.dir || !built->sources[i]) {
      p.parts.emplace_back();
      continue;
    }
    p.parts.emplace_back(Part{.name = last_component(e.path), .source = *built->sources[i], .size = e.size});
  }
  for (std::size_t i = 0; i < built->names.size() && i < kShownNames; ++i) {
    p.names.emplace_back(text::truncate_scalars(built->names[i], kShownNameChars));
  }
  p.kind = "files";
  p.count = static_cast<std::uint32_t>(built->entries.size());
  p.total = built->total;
  p.paths = std::move(built->sources);
  return p;
}

wire::data::ClipOffer Prepared::offer(std::uint32_t clip, bool paste) const {
  return wire::data::ClipOffer{
      .clip = clip, .kind = kind, .count = count, .total = total, .names = names, .text = text, .paste = paste};
}

std::vector<std::pair<std::string, bool>> Prepared::top_entries() const {
  std::vector<std::pair<std::string, bool>> out;
  if (!manifest) return out;
  auto list = json::read<model::Manifest>(std::string_view(reinterpret_cast<const char*>(manifest->data()),
                                                           manifest->size()));
  if (!list) return out;
  for (const model::Entry& e : list->entries) {
    if (e.path.find('/') == std::string::npos) out.emplace_back(e.path, e.dir);
  }
  return out;
}

std::optional<Part> part(const Prepared& prepared, std::uint32_t index) {
  if (index == kManifestIndex) {
    if (!prepared.manifest) return std::nullopt;
    return Part{.name = std::string(model::kManifestName), .source = prepared.manifest,
                .size = prepared.manifest->size()};
  }
  if (index >= prepared.parts.size() || !prepared.parts[index]) return std::nullopt;
  return *prepared.parts[index];
}

struct Offers::State {
  State(file_send::Service& s, asio::any_io_executor e, Clock& c)
      : sends(&s), ex(std::move(e)), clock(&c), tasks(ex) {}

  file_send::Service* sends;
  asio::any_io_executor ex;
  Clock* clock;
  // The lines a peer can make this store write with every request, at a
  // bounded rate for each (they lock themselves).
  quillory_base::log::LimitedLine unknown_offer{logger()};
  quillory_base::log::LimitedLine unknown_part{logger()};
  quillory_base::log::LimitedLine too_many_sends{logger()};
  quillory_base::log::LimitedLine send_stopped{logger()};
  mutable std::mutex mu;  // guards queue, sending and tasks; a leaf lock
  std::deque<Stored> queue;  // oldest first
  std::set<std::uint32_t> sending;
  rt::TaskSet tasks;
  Gate gate;  // shared by the sends: copied out under mu

  Gate current_gate() const {
    std::lock_guard lock(mu);
    return gate;
  }
};

namespace {

asio::awaitable<void> send_into(bool* ok, file_send::Service* sends, std::string name,
                                file_send::Source source, DataSender tx, std::uint64_t size,
                                file_send::Progress progress, std::uint32_t xfer, Clock* clock) {
  *ok = co_await sends->send_as(std::move(name), std::move(source), std::move(tx), size, std::move(progress),
                                xfer, *clock);
}

}  // namespace

asio::awaitable<void> Offers::gate_closes(std::shared_ptr<State> st, std::shared_ptr<const Prepared> prepared) {
  for (;;) {
    co_await rt::sleep_for(*st->clock, kGateTick);
    auto gate = st->current_gate();
    if (gate && !gate(*prepared)) co_return;
  }
}

asio::awaitable<void> Offers::send_part(std::shared_ptr<State> st, DataSender tx, std::uint32_t clip,
                                std::uint32_t index, std::uint32_t xfer, Part p, file_send::Progress progress,
                                std::shared_ptr<const Prepared> prepared) {
  file_send::Source source;
  bool opened = true;
  if (auto* path = std::get_if<fs::path>(&p.source)) {
    auto open = [path = *path] { return file_send::OpenFile::open(path); };
    auto file = co_await rt::spawn_blocking(std::move(open));
    opened = file != nullptr;
    source = std::shared_ptr<const file_send::OpenFile>(std::move(file));
  } else {
    source = std::get<file_send::SharedBytes>(p.source);
  }
  bool ok = false;
  if (opened) {
    // The send runs while the gate lets it.
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(send_into(&ok, st->sends, p.name, std::move(source), tx, p.size, std::move(progress), xfer,
                            st->clock));
    ops.push_back(gate_closes(st, std::move(prepared)));
    const std::size_t first = co_await rt::first_of(std::move(ops));
    if (first == 1) {
      ok = false;
      logger()->info("clipboard: the send of a part stopped, the peer may not have it now (clip: {}, xfer: {})",
                     clip, xfer);
    }
  }
  if (!ok) {
    st->send_stopped.info(st->clock->now(), "clipboard: the send of a part stopped (clip: {}, index: {}, xfer: {})",
                          clip, index, xfer);
    wire::DataMsg done = wire::data::ClipDone{.clip = clip, .ok = false, .error = std::string(kCouldNotSend)};
    (void)co_await tx.send(std::move(done));
  }
  std::lock_guard lock(st->mu);
  st->sending.erase(xfer);
}

Offers::Offers(file_send::Service& sends, asio::any_io_executor ex, Clock& clock)
    : state_(std::make_shared<State>(sends, std::move(ex), clock)) {}

Offers::~Offers() {
  // The tasks hold the state; cancelling them is what ends their sends.
  rt::TaskSet tasks(state_->ex);
  {
    std::lock_guard lock(state_->mu);
    std::swap(tasks, state_->tasks);
  }
}

std::uint32_t Offers::add(std::shared_ptr<const Prepared> prepared) {
  std::lock_guard lock(state_->mu);
  auto& q = state_->queue;
  std::uint32_t id = 0;
  while (id == 0 || std::ranges::any_of(q, [&](const Stored& s) { return s.id == id; })) id = random_id();
  const auto now = state_->clock->now();
  std::erase_if(q, [&](const Stored& s) { return expired(s.at, now); });
  while (q.size() >= kKept) q.pop_front();
  q.push_back(Stored{.id = id, .prepared = std::move(prepared), .at = now});
  return id;
}

void Offers::set_gate(Gate gate) {
  std::lock_guard lock(state_->mu);
  state_->gate = std::move(gate);
}

std::shared_ptr<const Prepared> Offers::find(std::uint32_t clip) const {
  std::lock_guard lock(state_->mu);
  const auto now = state_->clock->now();
  for (const Stored& s : state_->queue) {
    if (s.id == clip && !expired(s.at, now)) return s.prepared;
  }
  return nullptr;
}

void Offers::remove(std::uint32_t clip) {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->queue, [&](const Stored& s) { return s.id == clip; });
}

void Offers::serve(const DataSender& tx, std::uint32_t clip, std::uint32_t index, std::uint32_t xfer,
                   file_send::Progress progress, const LocalReadHook& on_local_read) {
  auto prepared = find(clip);
  if (prepared) {
    auto gate = state_->current_gate();
    if (gate && !gate(*prepared)) return;
  }
  if (!prepared) {
    state_->unknown_offer.info(state_->clock->now(), "clipboard: a ClipGet for an unknown offer (clip: {})", clip);
    return;
  }
  auto p = part(*prepared, index);
  if (!p) {
    state_->unknown_part.info(state_->clock->now(), "clipboard: a ClipGet for an unknown part (clip: {}, index: {})",
                              clip, index);
    return;
  }
  if (xfer == 0) return;
  // Claim the transfer id; a repeat of a running request is not sent twice.
  bool refused = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->sending.contains(xfer)) return;
    if (state_->sending.size() < kMaxSends) state_->sending.insert(xfer);
    else refused = true;
  }
  if (refused) {
    state_->too_many_sends.info(
        state_->clock->now(),
        "clipboard: too many parts being sent, a ClipGet left for its retry (clip: {}, xfer: {})", clip, xfer);
    return;
  }
  // Report a local read, then send.
  if (index < prepared->paths.size() && prepared->paths[index] && on_local_read) on_local_read(*prepared->paths[index]);
  auto task = send_part(state_, tx, clip, index, xfer, std::move(*p), std::move(progress), std::move(prepared));
  std::lock_guard lock(state_->mu);
  state_->tasks.reap();
  state_->tasks.spawn(std::move(task), "clip-send");
}

std::set<std::uint32_t> Offers::sending() const {
  std::lock_guard lock(state_->mu);
  return state_->sending;
}

}  // namespace quillory::clipboard::offers
