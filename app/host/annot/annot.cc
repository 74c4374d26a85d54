#include "app/host/annot/annot.h"

#include <mutex>
#include <utility>

#include "app/shared/util/play_channels.h"
#include "base/overload.h"
#include "base/rt/task.h"
#include "base/short_names.h"

namespace quillory::annot {
namespace {

// The name the viewer announced for itself, else its peer label.
std::string label_of(state::AppState& st, const std::string& peer) {
  std::lock_guard lock(st.peer_profiles_mu);
  auto it = st.peer_profiles.find(peer);
  if (it != st.peer_profiles.end() && it->second.name) return *it->second.name;
  return peer;
}

}  // namespace

std::string overlay_label(std::uint32_t display) { return kOverlayPrefix + std::to_string(display); }

wire::DataMsg to_data(const AnnotMsg& m) {
  return std::visit(quillory_base::Overload{
                        [](const msg::AnnotStroke& s) { return wire::DataMsg(wire::data::AnnotStroke(s)); },
                        [](const msg::AnnotUndo& u) { return wire::DataMsg(wire::data::AnnotUndo(u)); },
                        [](const msg::AnnotClear& c) { return wire::DataMsg(wire::data::AnnotClear(c)); },
                        [](const msg::AnnotFade& f) { return wire::DataMsg(wire::data::AnnotFade(f)); },
                    },
                    static_cast<const AnnotMsg::variant&>(m));
}

std::expected<void, std::string> annot_send(state::AppState& state, std::uint64_t play_id,
                                            const AnnotMsg& m) {
  auto tx = util::data_sender(state, play_id);
  if (!tx) return std::unexpected(std::move(tx.error()));
  (void)tx->try_send(to_data(m));  // full or closed: dropped, and still done
  return {};
}

Service::~Service() { stop(); }

void Service::start_ticker(const AppHandle& app, std::uint64_t number) {
  if (tickers_.stopped()) return;
  (void)tickers_.adopt(rt::spawn(app.executor, watch(*this, app, number), "annot-ticker"));
}

void Service::with(const std::function<void(Annot&)>& step) {
  std::lock_guard lock(mu_);
  step(annot_);
}

std::function<void(wire::DataMsg)> Service::make_handler(AppHandle app, std::uint64_t sid, std::string peer,
                                                         state::AppState& state) {
  return [this, app = std::move(app), sid, peer = std::move(peer), st = &state](wire::DataMsg m) {
    const auto now = app.clock->now();
    std::optional<std::uint64_t> start;
    with([&](Annot& a) {
      if (!a.store.apply(sid, m, now)) return;
      a.labels.insert_or_assign(sid, label_of(*st, peer));
      a.dirty = true;
      if (!a.running && app.app != nullptr && app.executor) {
        a.running = true;
        start = ++a.ticker;
      }
    });
    if (start) start_ticker(app, *start);
  };
}

void Service::on_stream(std::uint64_t sid, const wire::StreamReq& request) {
  const Target target = request.window_hwnd ? Target(Window{}) : Target(Display{request.display_idx});
  with([&](Annot& a) {
    auto [it, added] = a.targets.try_emplace(sid, target);
    if (!added && it->second == target) return;
    it->second = target;
    a.dirty = true;
  });
}

void Service::end_session(std::uint64_t sid) {
  with([&](Annot& a) {
    a.targets.erase(sid);
    a.labels.erase(sid);
    if (a.store.remove(sid)) a.dirty = true;
  });
}

std::vector<std::uint64_t> Service::annot_sessions() {
  std::vector<std::uint64_t> ids;
  with([&](Annot& a) { ids = a.store.inked(); });
  return ids;
}

void Service::annot_clear_session(std::uint64_t sid) {
  with([&](Annot& a) {
    if (a.store.clear_session(sid)) a.dirty = true;
  });
}

void Service::stop() {
  tickers_.stop_and_wait();
  with([](Annot& a) { a.running = false; });
}

}  // namespace quillory::annot
