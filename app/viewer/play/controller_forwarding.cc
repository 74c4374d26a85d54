#include "app/viewer/play/controller_forwarding.h"

#include <algorithm>
#include <bitset>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "app/shared/state/state.h"
#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/short_names.h"

namespace quillory::play::controller_forwarding {
namespace {

namespace ev = wire::event;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::controller_forwarding");
  return log;
}

const ForwardPad* find_pad(const std::vector<ForwardPad>& pads, const std::string& id) {
  for (const ForwardPad& p : pads)
    if (p.id == id) return &p;
  return nullptr;
}

wire::InputEvent slot_event(std::uint8_t slot, types::GamepadKind kind, std::uint8_t target,
                            const types::GamepadState& state) {
  return ev::GamepadSlot{.slot = slot, .kind = kind, .target = emulation_of(target), .state = state};
}

}  // namespace

std::uint8_t target_of(const std::string& word) {
  if (word == "ds4") return 2;
  if (word == "xbox" || word == "xbox360") return 1;
  return 0;
}

types::EmulationTarget emulation_of(std::uint8_t target) {
  switch (target) {
    case 1:
      return types::EmulationTarget::Xbox360;
    case 2:
      return types::EmulationTarget::Ds4;
    default:
      return types::EmulationTarget::Auto;
  }
}

std::optional<std::uint8_t> mapped_slot(const std::vector<ForwardPad>& pads, const std::string& id, bool compact) {
  if (!compact) {
    const ForwardPad* p = find_pad(pads, id);
    if (p == nullptr) return std::nullopt;
    return p->preferred;
  }
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < pads.size(); ++i)
    if (pads[i].active && pads[i].id == id) {
      at = i;
      break;
    }
  if (!at) return std::nullopt;
  std::size_t before = 0;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    if (!pads[i].active || i == *at) continue;
    const bool earlier = pads[i].preferred < pads[*at].preferred || (pads[i].preferred == pads[*at].preferred && i < *at);
    if (earlier) ++before;
  }
  return static_cast<std::uint8_t>(std::min<std::size_t>(before, kSlots - 1));
}

void ForwardState::update(const std::vector<ForwardPad>& pads, bool compact, bool resend) {
  events_.clear();
  std::bitset<kSlots> release;
  auto holder_is = [&](std::uint8_t slot, const std::string& id) {
    auto it = holders_.find(slot);
    return it != holders_.end() && it->second == id;
  };

  // Pads that vanished, or moved to another slot, kind or target.
  for (const auto& [id, sent] : last_sent_) {
    const ForwardPad* p = find_pad(pads, id);
    if (p != nullptr && !p->active) continue;
    if (p != nullptr && mapped_slot(pads, id, compact) == sent.slot && p->kind == sent.kind && p->target == sent.target)
      continue;
    if (holder_is(sent.slot, id)) release.set(sent.slot);
  }
  // Slots another pad holds now.
  for (const ForwardPad& p : pads) {
    if (!p.active) continue;
    const auto slot = mapped_slot(pads, p.id, compact);
    if (!slot) continue;
    auto it = holders_.find(*slot);
    if (it != holders_.end() && it->second != p.id) release.set(*slot);
  }
  for (std::uint8_t s = 0; s < kSlots; ++s) {
    if (!release.test(s)) continue;
    events_.push_back(ev::GamepadDisconnect{.slot = s});
    holders_.erase(s);
  }
  // Pads this play may no longer drive keep their slot, at rest.
  for (const ForwardPad& p : pads) {
    if (p.active) continue;
    auto it = last_sent_.find(p.id);
    if (it == last_sent_.end()) continue;
    SentPad& sent = it->second;
    if (holder_is(sent.slot, p.id) && sent.state != types::GamepadState{})
      events_.push_back(slot_event(sent.slot, sent.kind, sent.target, types::GamepadState{}));
    sent.state = {};
    sent.sent = false;
  }
  std::erase_if(rumble_, [&](const auto& entry) {
    const ForwardPad* p = find_pad(pads, entry.second);
    return p == nullptr || !p->active || mapped_slot(pads, p->id, compact) != entry.first;
  });
  for (const ForwardPad& p : pads) {
    if (!p.active) continue;
    const auto found = mapped_slot(pads, p.id, compact);
    if (!found) continue;
    const std::uint8_t slot = *found;
    auto it = last_sent_.find(p.id);
    const bool unchanged = it != last_sent_.end() && it->second.sent && it->second.slot == slot &&
                           it->second.kind == p.kind && it->second.target == p.target && it->second.state == p.state;
    if (unchanged && !resend && !release.test(slot)) continue;
    events_.push_back(slot_event(slot, p.kind, p.target, p.state));
    last_sent_[p.id] = SentPad{.state = p.state, .slot = slot, .kind = p.kind, .target = p.target, .sent = true};
    holders_[slot] = p.id;
    rumble_[slot] = p.id;
  }
  std::erase_if(last_sent_, [&](const auto& entry) { return find_pad(pads, entry.first) == nullptr; });
}

std::optional<std::string> ForwardState::rumble_pad(std::uint8_t slot) const {
  auto it = rumble_.find(slot);
  if (it == rumble_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::uint8_t> preferred_indices(const std::vector<std::string>& ids, const std::vector<std::string>& order,
                                            std::map<std::string, std::uint8_t>& automatic) {
  const std::set<std::string> present(ids.begin(), ids.end());
  std::vector<std::uint8_t> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto pos = std::find(order.begin(), order.end(), id);
    if (pos != order.end()) {
      const auto before = std::count_if(order.begin(), pos, [&](const std::string& o) { return present.contains(o); });
      out.push_back(static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(before, kSlots - 1)));
      continue;
    }
    if (auto it = automatic.find(id); it != automatic.end()) {
      out.push_back(it->second);
      continue;
    }
    std::set<std::uint8_t> held;
    for (const std::string& other : ids)
      if (auto it = automatic.find(other); it != automatic.end()) held.insert(it->second);
    std::uint8_t pick = kSlots - 1;
    for (std::uint8_t i = 0; i + 1 < kSlots; ++i)
      if (!held.contains(i)) {
        pick = i;
        break;
      }
    automatic[id] = pick;
    out.push_back(pick);
  }
  return out;
}

std::vector<ForwardPad> build_pads(const std::vector<controllers::PadView>& snapshot,
                                   const std::vector<std::string>& order,
                                   const std::map<std::string, std::string>& emulation, const PassRules& rules,
                                   std::map<std::string, std::uint8_t>& automatic) {
  std::vector<std::string> ids;
  for (const auto& p : snapshot) ids.push_back(p.uuid);
  const auto preferred = preferred_indices(ids, order, automatic);
  std::vector<ForwardPad> pads;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const controllers::PadView& view = snapshot[i];
    bool active = true;
    if (rules.pane_count >= 2) {
      const auto owner = rules.lock_owner ? rules.lock_owner(view.uuid) : std::nullopt;
      active = owner ? *owner == rules.play_id : rules.active_play == rules.play_id;
    }
    auto e = emulation.find(view.uuid);
    const bool off = rules.disabled && rules.disabled(view.uuid);
    pads.push_back(ForwardPad{.id = view.uuid,
                              .state = off ? types::GamepadState{} : view.state,
                              .active = active,
                              .target = e == emulation.end() ? std::uint8_t{0} : target_of(e->second),
                              .kind = view.kind,
                              .preferred = preferred[i]});
  }
  return pads;
}

namespace {

// The loop's memory across passes.
class Loop {
 public:
  Loop(LoopArgs args, controllers::SdlPads& pads, std::stop_token stop)
      : a_(std::move(args)), pads_(pads), stop_(std::move(stop)) {
    if (a_.locks) {
      lock_owner_ = [locks = a_.locks](const std::string& uuid) { return locks->controller_owner(uuid); };
      disabled_ = [locks = a_.locks](const std::string& uuid) { return locks->disabled(uuid); };
    }
  }

  void run() {
    auto wake = pads_.subscribe();
    last_resend_ = a_.clock->now() - kResendEvery;
    for (;;) {
      if (!a_.running->load() || stopping()) break;
      pass();
      wake->wait_for(kPassWait);
      if (wake->closed()) break;
    }
    if (!a_.running->load() && !stopping()) stop_rumble();
  }

 private:
  bool stopping() const { return stop_.stop_requested(); }

  void pass() {
    const auto snapshot = pads_.snapshot();
    const auto now = a_.clock->now();
    const bool resend = now - last_resend_ >= kResendEvery;
    if (resend) last_resend_ = now;
    std::vector<std::string> order;
    std::map<std::string, std::string> emulation;
    {
      std::lock_guard lock(a_.state->controller_order_mu);
      order = a_.state->controller_order;
    }
    {
      std::lock_guard lock(a_.state->controller_emulation_mu);
      emulation = a_.state->controller_emulation;
    }
    watch_chord(snapshot, order);
    const PassRules rules{.pane_count = a_.state->pane_count.load(),
                          .active_play = a_.state->active_play.load(),
                          .play_id = a_.play_id,
                          .lock_owner = lock_owner_,
                          .disabled = disabled_};
    const auto pads = build_pads(snapshot, order, emulation, rules, automatic_);
    fs_.update(pads, rules.pane_count >= 2, resend);
    for (const auto& e : fs_.events()) send(e);
    std::erase_if(automatic_, [&](const auto& entry) {
      return std::none_of(snapshot.begin(), snapshot.end(), [&](const auto& p) { return p.uuid == entry.first; });
    });
    while (auto r = a_.rumble_rx.try_recv()) {
      const auto [slot, large, small] = *r;
      (void)pads_.send_rumble(
          {.uuid = fs_.rumble_pad(slot), .slot = slot, .low = large, .high = small, .settings = a_.locks});
    }
  }

  void watch_chord(const std::vector<controllers::PadView>& snapshot, const std::vector<std::string>& order) {
    const controllers::PadView* primary = nullptr;
    if (!order.empty())
      for (const auto& p : snapshot)
        if (p.uuid == order.front()) {
          primary = &p;
          break;
        }
    if (primary == nullptr && !snapshot.empty()) primary = &snapshot.front();
    const bool held = primary != nullptr && (primary->state.buttons & kLeaveChord) == kLeaveChord;
    if (held && !chord_held_ && a_.leave) a_.leave();
    chord_held_ = held;
  }

  // Waits while the play's input queue is full; a closed queue is ignored.
  void send(const wire::InputEvent& e) {
    for (;;) {
      wire::InputEvent copy = e;
      auto sent = a_.input_tx.try_send(std::move(copy));
      if (sent || sent.error() == rt::TrySendError::Closed || stopping()) return;
      std::this_thread::sleep_for(kFullQueueRetry);
    }
  }

  // The end of the play: both motors of every pad index 0..3 off.
  void stop_rumble() {
    const auto snapshot = pads_.snapshot();
    std::vector<std::string> order;
    {
      std::lock_guard lock(a_.state->controller_order_mu);
      order = a_.state->controller_order;
    }
    std::vector<std::string> ids;
    for (const auto& p : snapshot) ids.push_back(p.uuid);
    const auto preferred = preferred_indices(ids, order, automatic_);
    for (std::uint8_t index = 0; index < kSlots; ++index) {
      std::optional<std::string> uuid;
      for (std::size_t i = 0; i < ids.size(); ++i)
        if (preferred[i] == index) {
          uuid = ids[i];
          break;
        }
      (void)pads_.send_rumble({.uuid = uuid, .slot = index, .low = 0, .high = 0, .settings = a_.locks});
    }
  }

  LoopArgs a_;
  controllers::SdlPads& pads_;
  std::stop_token stop_;
  std::function<std::optional<std::uint64_t>(const std::string&)> lock_owner_;  // none without a_.locks
  std::function<bool(const std::string&)> disabled_;  // none without a_.locks
  ForwardState fs_;
  std::map<std::string, std::uint8_t> automatic_;
  rt::Clock::time_point last_resend_{};
  bool chord_held_ = false;
};

}  // namespace

void run(LoopArgs args, std::stop_token stop) {
  controllers::SdlPads* pads = args.pads;
  if (pads == nullptr) return;
  Loop(std::move(args), *pads, std::move(stop)).run();
}

void Forwarding::spawn(LoopArgs args) {
  const std::uint64_t play_id = args.play_id;
  std::lock_guard lock(mu_);
  if (closed_) return;
  try {
    // The set joins the loops that have ended as this one starts.
    threads_.start("pad-forward", [this, args = std::make_shared<LoopArgs>(std::move(args))](std::stop_token stop) {
      if (args->pads == nullptr) args->pads = pads_.get();
      run(std::move(*args), std::move(stop));
    });
  } catch (const std::system_error& e) {
    logger()->warn("controllers: the forwarding of a play could not start id={} error={}", play_id, e.what());
  }
}

void Forwarding::stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  threads_.stop_and_join();  // outside the lock; nothing is added once closed
}

}  // namespace quillory::play::controller_forwarding
