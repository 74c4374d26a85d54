#include "app/host/annot/annot.h"

#include <mutex>
#include <utility>

#include "app/shared/util/play_channels.h"
#include "base/overload.h"
#include "base/rt/task.h"

namespace quillory::annot {
namespace {

namespace rt = quillory_base::rt;

// The one annotation state of the process. Its mutex is a plain one: the
// label lookup takes the counted peer_profiles_mu inside it (see annot.h).
struct Shared {
  std::mutex mu;
  std::optional<Annot> annot;  // guarded by mu; made on first use, kept for the process
};
Shared& shared() {
  static Shared s;
  return s;
}

// The ticker tasks, owned here. Their mutex comes before the state's: a
// ticker spawned under it runs at once up to its first wait, and takes the
// state's mutex on the way.
struct Tickers {
  std::mutex mu;
  std::vector<rt::Task<>> tasks;  // guarded by mu; ended ones are dropped at the next start
};
Tickers& tickers() {
  static Tickers t;
  return t;
}

// The name the viewer announced for itself, else its peer label.
std::string label_of(state::AppState& st, const std::string& peer) {
  std::lock_guard lock(st.peer_profiles_mu);
  auto it = st.peer_profiles.find(peer);
  if (it != st.peer_profiles.end() && it->second.name) return *it->second.name;
  return peer;
}

void start_ticker(const AppHandle& app, std::uint64_t number) {
  std::vector<rt::Task<>> ended;
  {
    auto& t = tickers();
    std::lock_guard lock(t.mu);
    for (auto& task : t.tasks) {
      if (task.is_finished()) ended.push_back(std::move(task));
    }
    std::erase_if(t.tasks, [](const rt::Task<>& task) { return !task; });
    t.tasks.push_back(rt::spawn(app.executor, watch(app, number), "annot-ticker"));
  }
  // `ended` goes here, outside the lock.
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

void with(const std::function<void(Annot&)>& step) {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  if (!s.annot) s.annot.emplace();
  step(*s.annot);
}

std::function<void(wire::DataMsg)> make_handler(AppHandle app, std::uint64_t sid, std::string peer,
                                                state::AppState& state) {
  return [app = std::move(app), sid, peer = std::move(peer), st = &state](wire::DataMsg m) {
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

void on_stream(std::uint64_t sid, const wire::StreamReq& request) {
  const Target target = request.window_hwnd ? Target(Window{}) : Target(Display{request.display_idx});
  with([&](Annot& a) {
    auto [it, added] = a.targets.try_emplace(sid, target);
    if (!added && it->second == target) return;
    it->second = target;
    a.dirty = true;
  });
}

void end_session(std::uint64_t sid) {
  with([&](Annot& a) {
    a.targets.erase(sid);
    a.labels.erase(sid);
    if (a.store.remove(sid)) a.dirty = true;
  });
}

std::vector<std::uint64_t> annot_sessions() {
  std::vector<std::uint64_t> ids;
  with([&](Annot& a) { ids = a.store.inked(); });
  return ids;
}

void annot_clear_session(std::uint64_t sid) {
  with([&](Annot& a) {
    if (a.store.clear_session(sid)) a.dirty = true;
  });
}

void shut_down() {
  std::vector<rt::Task<>> tasks;
  {
    auto& t = tickers();
    std::lock_guard lock(t.mu);
    tasks.swap(t.tasks);
    with([](Annot& a) { a.running = false; });
  }
  for (auto& task : tasks) task.cancel();
  for (auto& task : tasks) {
    try {
      task.block();
    } catch (const std::exception&) {
      // Cancelled or ended by a fault (logged at the task's boundary): it has ended.
    }
  }
}

}  // namespace quillory::annot
