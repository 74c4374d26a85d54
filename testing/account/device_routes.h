#pragma once

// The account server's device lists on an AccountDouble:
//   GET /v1/devices       (Bearer session) → {"devices": [ … ]}
//   GET /v1/orgs/devices  (Bearer session) → {"devices": [ … ]}
// Each element as the account lists a device: {"relay_id": "<decimal>",
// "public_key": "<64 hex>", "online": true, "protocol": 6, …}; the test sets
// the arrays as it likes, also with elements the app must skip.
//
//   auto devices = install_device_routes(*account, {.session_token = "tok"});
//   devices->set_devices(json::Value::array({device_entry("123456789", key_hex, true, 6)}));
//   devices->set_failure(DeviceList::Mine, Reply::error(503, "maintenance"));
//   devices->set_slow(true);      // answers wait until release() (or kSlowLimit)
//   devices->release();           // before the double stops
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

enum class DeviceList { Mine, Orgs };

struct DeviceRoutesOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
};

// One device as the account lists it; `protocol` left out when negative.
json::Value device_entry(std::string relay_id, std::string public_key, bool online = true, int protocol = 6);

class DeviceRoutes {
 public:
  // The longest a slow answer waits for release(): a forgotten release costs
  // a test this much, never a hang.
  static constexpr std::chrono::seconds kSlowLimit{10};

  explicit DeviceRoutes(DeviceRoutesOptions options) : options_(std::move(options)) {}

  // The "devices" array of each list (empty arrays at first).
  void set_devices(json::Value devices);
  void set_org_devices(json::Value devices);
  // Answers that list's requests with this, or normally again.
  void set_failure(DeviceList list, std::optional<Reply> reply);
  // Answers of both lists wait until release(), at most kSlowLimit.
  void set_slow(bool on);
  // Lets every waiting and later answer go (slow mode off).
  void release();

  Reply answer(const Request& request, DeviceList list);

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable released_;
  DeviceRoutesOptions options_;
  json::Value mine_ = json::Value::array();
  json::Value orgs_ = json::Value::array();
  std::optional<Reply> mine_failure_;
  std::optional<Reply> orgs_failure_;
  bool slow_ = false;
};

std::shared_ptr<DeviceRoutes> install_device_routes(AccountDouble& server, DeviceRoutesOptions options = {});

}  // namespace quillory_testing::account
