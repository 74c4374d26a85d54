#include "core/connection/types.h"

namespace quillory_core::connection::types::outbound {

namespace {

bool holds(const std::weak_ptr<ReplySignal>& weak, const std::shared_ptr<ReplySignal>& signal) {
  const auto strong = weak.lock();
  return strong && strong == signal;
}

}  // namespace

Attempt* Outbound::find(std::uint64_t id) {
  auto it = attempts_.find(id);
  return it == attempts_.end() ? nullptr : &it->second;
}

void Outbound::prune(std::uint64_t id) {
  auto it = attempts_.find(id);
  if (it != attempts_.end() && it->second.empty()) attempts_.erase(it);
}

void Outbound::begin(std::uint64_t id, bool direct, const quillory_proto::Salt& salt,
                     std::optional<quillory_proto::PublicKey> pinned, const std::shared_ptr<ReplySignal>& signal) {
  Attempt& a = attempts_[id];
  std::optional<quillory_proto::PublicKey> key = pinned;
  if (!key && a.hello) key = a.hello->pinned;  // an earlier pin is kept
  a.hello = HelloRecord{key, salt, signal};
  (direct ? a.direct_reply : a.relay_reply) = ReplySlot{false, std::nullopt, signal};
  if (pinned) a.mismatch_signal = std::weak_ptr<ReplySignal>(signal);
}

void Outbound::begin_v6(std::uint64_t id, std::optional<v6::noise::Client> client, bool peer_uses_v6,
                        const std::shared_ptr<ReplySignal>& signal) {
  if (!client && !peer_uses_v6) return;
  attempts_[id].v6_slot = V6Slot{std::move(client), signal, peer_uses_v6};
}

bool Outbound::blocks_hello(std::uint64_t id) const {
  auto it = attempts_.find(id);
  return it != attempts_.end() && (it->second.hello || it->second.direct_reply);
}

std::optional<std::optional<quillory_proto::PublicKey>> Outbound::expected(std::uint64_t id) const {
  auto it = attempts_.find(id);
  if (it == attempts_.end() || !it->second.hello) return std::nullopt;
  return it->second.hello->pinned;
}

std::optional<quillory_proto::Salt> Outbound::pending_salt(std::uint64_t id) const {
  auto it = attempts_.find(id);
  if (it == attempts_.end() || !it->second.hello) return std::nullopt;
  return it->second.hello->salt;
}

void Outbound::mark_mismatch(std::uint64_t id) {
  const Attempt* a = find(id);
  if (!a || !a->mismatch_signal) return;
  if (auto s = a->mismatch_signal->lock()) s->mismatch.store(true);
}

void Outbound::mark_downgrade(std::uint64_t id) {
  const Attempt* a = find(id);
  if (!a || !a->v6_slot) return;
  if (auto s = a->v6_slot->signal.lock()) s->downgrade.store(true);
}

void Outbound::commit(std::uint64_t id, bool relayed, std::uint32_t rate_cap_kbps) {
  Attempt* a = find(id);
  if (!a) return;
  std::weak_ptr<ReplySignal> signal;
  if (a->hello) signal = a->hello->signal;
  a->hello.reset();
  a->v6_slot.reset();
  if (relayed) a->rate_cap = RateCap{rate_cap_kbps, signal};
  prune(id);
}

void Outbound::notify_reply(std::uint64_t id, bool direct, std::optional<CompletionTarget> target) {
  Attempt* a = find(id);
  if (!a) return;
  auto& slot = direct ? a->direct_reply : a->relay_reply;
  if (!slot) return;
  if (!slot->answered) {
    slot->answered = true;
    slot->target = std::move(target);
  }
  slot->signal->notify.notify_one();
}

TakenReply Outbound::consume_reply(std::uint64_t id, bool direct, const std::shared_ptr<ReplySignal>& signal) {
  Attempt* a = find(id);
  if (!a) return {};
  auto& slot = direct ? a->direct_reply : a->relay_reply;
  if (!slot || slot->signal != signal) return {};
  TakenReply taken{slot->answered, std::move(slot->target)};
  slot.reset();
  if (a->mismatch_signal && holds(*a->mismatch_signal, signal)) a->mismatch_signal.reset();
  prune(id);
  return taken;
}

std::uint32_t Outbound::take_rate_cap(std::uint64_t id, const std::shared_ptr<ReplySignal>& signal) {
  Attempt* a = find(id);
  if (!a || !a->rate_cap || !holds(a->rate_cap->signal, signal)) return 0;
  const std::uint32_t kbps = a->rate_cap->kbps;
  a->rate_cap.reset();
  prune(id);
  return kbps;
}

void Outbound::begin_punch(std::uint64_t id, std::shared_ptr<quillory_base::rt::Notify> notify,
                           CompletionTarget target) {
  attempts_[id].punch = PunchSlot{std::move(target), std::move(notify)};
}

void Outbound::notify_punch(std::uint64_t id, const pending::Delivery& delivery) {
  Attempt* a = find(id);
  if (a && a->punch && pending::same_target(a->punch->target, delivery)) a->punch->notify->notify_one();
}

void Outbound::end_punch(std::uint64_t id, const std::shared_ptr<quillory_base::rt::Notify>& notify) {
  Attempt* a = find(id);
  if (a && a->punch && a->punch->notify == notify) a->punch.reset();
  prune(id);
}

void Outbound::cancel(std::uint64_t id, const std::shared_ptr<ReplySignal>& signal, bool pinned,
                      const CompletionTarget& target) {
  Attempt* a = find(id);
  if (!a) return;
  if (a->hello && holds(a->hello->signal, signal)) a->hello.reset();
  if (a->relay_reply && a->relay_reply->signal == signal) a->relay_reply.reset();
  if (a->direct_reply && a->direct_reply->signal == signal) a->direct_reply.reset();
  if (pinned && a->mismatch_signal && holds(*a->mismatch_signal, signal)) a->mismatch_signal.reset();
  if (a->rate_cap && holds(a->rate_cap->signal, signal)) a->rate_cap.reset();
  if (a->punch && (pending::same_target(a->punch->target, target) ||
                   pending::same_target(a->punch->target, pending::Reply{signal}))) {
    a->punch.reset();
  }
  if (a->v6_slot && holds(a->v6_slot->signal, signal)) a->v6_slot.reset();
  // A signal that has died leaves weak members that nobody can use any more.
  if (a->mismatch_signal && a->mismatch_signal->expired()) a->mismatch_signal.reset();
  prune(id);
}

}  // namespace quillory_core::connection::types::outbound
