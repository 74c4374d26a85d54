#include "app/shared/clipboard/xfer.h"

#include <fmt/format.h>

#include "app/shared/clipboard/internal/log.h"
#include "base/short_names.h"

namespace quillory::clipboard::xfer {
namespace {

using internal::logger;

Answer answer_for(const Expect& e, std::optional<files::DiskChunks>& spool, std::uint64_t bytes) {
  if (!spool) return std::unexpected(std::string(kNotComplete));
  if (e.size && *e.size != bytes) return std::unexpected(wrong_size(bytes, *e.size));
  if (bytes > e.limit) return std::unexpected(std::string(kTooLarge));
  auto saved = spool->save_in(e.dir, e.name, bytes);
  if (!saved) {
    logger()->info("clipboard: a claimed transfer could not be saved (e: {})", saved.error().text());
    return std::unexpected(std::string(kNotSaved));
  }
  return saved->path;
}

}  // namespace

std::string wrong_size(std::uint64_t got, std::uint64_t expected) {
  return fmt::format("the size is wrong ({} bytes, not {})", got, expected);
}

void Claim::finish(std::optional<files::DiskChunks> spool, std::uint64_t bytes) {
  if (!expect_) return;  // stale: the spool goes with this frame
  Expect e = std::move(*expect_);
  expect_.reset();
  Answer answer = answer_for(e, spool, bytes);
  spool.reset();
  (void)e.reply.send(std::move(answer));
}

Pending::~Pending() {
  if (slots_) slots_->give_up(xfer);
}

Slots::Slots(rt::Clock& clock) : clock_(&clock), epoch_(clock.now()) {}

std::uint64_t Slots::stamp() const {
  const auto since = clock_->now() - epoch_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 1 : static_cast<std::uint64_t>(ms) + 1;
}

void Slots::prune_locked() {
  const auto now = clock_->now();
  std::erase_if(slots_, [&](const auto& entry) {
    if (const auto* marker = std::get_if<Marker>(&entry.second)) {
      return now - *marker >= kMarkerLife;
    }
    return !std::get<Expect>(entry.second).session.upgrade().has_value();
  });
}

Pending Slots::expect(const DataSender& tx, std::uint32_t xfer, std::filesystem::path dir, std::string name,
                      std::optional<std::uint64_t> size, std::uint64_t limit) {
  auto [reply, rx] = rt::Oneshot<Answer>::make();
  auto activity = std::make_shared<Activity>();
  Expect e{.session = tx.downgrade(), .dir = std::move(dir), .name = std::move(name), .reply = std::move(reply),
           .activity = activity, .size = size, .limit = limit};
  std::optional<Slot> replaced;  // dropped after the lock: closing its reply wakes its pull
  {
    std::lock_guard lock(mu_);
    prune_locked();
    auto [it, fresh] = slots_.try_emplace(xfer, std::move(e));
    if (!fresh) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(e);
    }
  }
  return Pending(std::move(activity), std::move(rx), xfer, this);
}

bool Slots::seen(std::uint32_t xfer, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(xfer);
  if (it == slots_.end()) return false;
  if (auto* e = std::get_if<Expect>(&it->second)) {
    e->activity->received.store(bytes, std::memory_order_relaxed);
    e->activity->last.store(stamp(), std::memory_order_relaxed);
  }
  return true;
}

bool Slots::expects(const DataSender& tx, std::uint32_t xfer) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(xfer);
  if (it == slots_.end()) return false;
  const auto* e = std::get_if<Expect>(&it->second);
  if (!e) return false;
  auto strong = e->session.upgrade();
  return strong && *strong == tx;
}

std::shared_ptr<Claim> Slots::claim(const DataSender& tx, std::uint32_t xfer) {
  std::optional<Expect> taken;
  {
    std::lock_guard lock(mu_);
    prune_locked();
    auto it = slots_.find(xfer);
    if (it == slots_.end()) return nullptr;
    auto* e = std::get_if<Expect>(&it->second);
    if (!e) return std::make_shared<Claim>(std::nullopt);
    const bool same = [&] {
      auto strong = e->session.upgrade();
      return strong && *strong == tx;
    }();
    if (!same) {
      logger()->warn("clipboard: a transfer from another session, ignored (xfer: {})", xfer);
      return nullptr;
    }
    taken.emplace(std::move(*e));
    it->second = clock_->now();
  }
  return std::make_shared<Claim>(std::move(taken));
}

void Slots::give_up(std::uint32_t xfer) {
  std::optional<Expect> dropped;  // its reply sender goes after the lock
  std::lock_guard lock(mu_);
  prune_locked();
  auto it = slots_.find(xfer);
  if (it == slots_.end()) return;
  if (auto* e = std::get_if<Expect>(&it->second)) {
    dropped.emplace(std::move(*e));
    it->second = clock_->now();
  }
}

std::size_t Slots::size() {
  std::lock_guard lock(mu_);
  prune_locked();
  return slots_.size();
}

}  // namespace quillory::clipboard::xfer
