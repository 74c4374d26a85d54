#pragma once

// A scripted account server for the unattended host: answers relay_key and
// trusted from queues the test fills, counts the calls and can hold a call
// until the test lets it go.
//
//   auto api = std::make_shared<testing::ScriptedAccountApi>();
//   api->relay_keys.push_back(host::RelayAccess{"127.0.0.1:21116", "key-1"});
//   api->relay_keys.push_back(std::unexpected(host::ApiError{host::ApiRemoved{}}));
//   api->trust = host::TrustMember{.view_only = true};     // every trusted() call
//   api->hold_relay_key = true;  ...  api->release();      // the next relay_key waits
//   api->hold_trusted();  ...  api->release_trusted();     // trusted() calls wait meanwhile
//
// An empty relay_keys queue answers Failed "no scripted relay key". Thread-safety:
// the queues and counters are behind one mutex; set them before the host runs or
// through the setters.

#include <atomic>
#include <deque>
#include <expected>
#include <mutex>
#include <vector>

#include "base/rt/sync.h"
#include "desktop_helper/unix/host/ctx.h"

namespace quillory_testing {

class ScriptedAccountApi final : public quillory_desktop_helper::unix::host::AccountApi {
 public:
  using RelayAnswer = std::expected<quillory_desktop_helper::unix::host::RelayAccess,
                                    quillory_desktop_helper::unix::host::ApiError>;
  using TrustAnswer =
      std::expected<quillory_desktop_helper::unix::host::Trust, quillory_desktop_helper::unix::host::ApiError>;

  std::deque<RelayAnswer> relay_keys;  // one answer per call, in order
  TrustAnswer trust = quillory_desktop_helper::unix::host::TrustAccount{};  // every trusted() call
  bool hold_relay_key = false;  // the next relay_key waits for release()

  void set_trust(TrustAnswer answer) {
    std::lock_guard lock(mutex_);
    trust = std::move(answer);
  }
  void push_relay_key(RelayAnswer answer) {
    std::lock_guard lock(mutex_);
    relay_keys.push_back(std::move(answer));
  }
  void release() { gate_.notify_one(); }
  // From now on every trusted() call waits (answering what `trust` holds when
  // it goes on) until release_trusted().
  void hold_trusted() { trust_gate_.send(true); }
  void release_trusted() { trust_gate_.send(false); }
  // trusted() calls waiting now.
  int trusted_waiting() const { return trusted_waiting_.load(); }

  int relay_key_calls() const { return relay_key_calls_.load(); }
  int trusted_calls() const { return trusted_calls_.load(); }
  std::vector<quillory_desktop_helper::unix::host::PeerKey> asked_keys() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  boost::asio::awaitable<RelayAnswer> relay_key(const quillory_desktop_helper::unix::Secret&, const std::string&,
                                                const std::string&) override {
    relay_key_calls_.fetch_add(1);
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      hold = std::exchange(hold_relay_key, false);
    }
    if (hold) co_await gate_.notified();
    std::lock_guard lock(mutex_);
    if (relay_keys.empty()) {
      co_return std::unexpected(quillory_desktop_helper::unix::host::ApiError{
          quillory_desktop_helper::unix::host::ApiFailed{.text = "no scripted relay key"}});
    }
    RelayAnswer answer = std::move(relay_keys.front());
    relay_keys.pop_front();
    co_return answer;
  }

  boost::asio::awaitable<TrustAnswer> trusted(const std::string&, const std::string&,
                                              const quillory_desktop_helper::unix::host::PeerKey& peer) override {
    trusted_calls_.fetch_add(1);
    auto gate = trust_gate_.subscribe();
    if (gate.borrow_and_update()) {
      trusted_waiting_.fetch_add(1);
      while (gate.borrow_and_update()) {
        const bool alive = co_await gate.changed();
        if (!alive) break;
      }
      trusted_waiting_.fetch_sub(1);
    }
    std::lock_guard lock(mutex_);
    asked_.push_back(peer);
    co_return trust;
  }

 private:
  mutable std::mutex mutex_;
  quillory_base::rt::Notify gate_;
  quillory_base::rt::WatchSender<bool> trust_gate_ = quillory_base::rt::Watch<bool>::make(false).first;
  std::atomic<int> relay_key_calls_{0}, trusted_calls_{0}, trusted_waiting_{0};
  std::vector<quillory_desktop_helper::unix::host::PeerKey> asked_;
};

}  // namespace quillory_testing
