#pragma once

// The account server's device lists on an AccountDouble:
//   GET /v1/devices       (Bearer session) → {"devices": [ … ]}
//   GET /v1/orgs/devices  (Bearer session) → {"devices": [ … ]}
// what can be done to a device of the first list, found by its "id":
//   PATCH  /v1/devices/{id}       members to change ({"name"}, {"allow_agent"}, …)
//                                           → {"device": the element, changed}   (422: no object, or a
//                                                "name" that is no text)
//   DELETE /v1/devices/{id}                 → {}, the element gone               (404: no such id)
//   POST   /v1/presence           {"ids"}   → {"online": the given ids whose element is online, in order}
//   POST   /v1/devices/{id}/wake            → the wake answer set (default {"helpers": 0})
// and its record of the calling device (CurrentDevice, below):
//   PUT   /v1/devices/current (Bearer session, the device card) → {"device": {…}}
//   PATCH /v1/devices/{id}    (Bearer session, members to change) → {"device": {…}}
// The PATCH is one route over every device of the account, whichever group
// was installed first: each answers for its own ids and hands the others to
// the group installed before it; an id that none holds gets 404.
// Each element as the account lists a device: {"relay_id": "<decimal>",
// "public_key": "<64 hex>", "online": true, "protocol": 6, …}; the test sets
// the arrays as it likes, also with elements the app must skip.
//
//   auto devices = install_device_routes(*account, {.session_token = "tok"});
//   devices->set_devices(json::Value::array({device_entry("123456789", key_hex, true, 6)}));
//   devices->set_failure(DeviceList::Mine, Reply::error(503, "maintenance"));
//   devices->set_slow(true);      // answers wait until release() (or kSlowLimit)
//   devices->release();           // before the double stops
//   devices->set_wake_answer({{"macs", {"00:1a:2b:3c:4d:5e"}}, {"helpers", 2}});
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"
#include "testing/account/proof_routes.h"

namespace quillory_testing::account {

enum class DeviceList { Mine, Orgs };

struct DeviceRoutesOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
};

// Changes the members that `body` names in `record`; the answer of a PATCH:
// {"device": record}, or 422 for a body that is no object or a "name" that
// is no text.
Reply change(json::Value& record, const json::Value& body);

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

  // The answer of every wake request.
  void set_wake_answer(json::Value answer);
  // The raw targets (path and query as sent) of the PATCH (every one that
  // reached these routes), DELETE and wake requests, and the bodies of the presence requests, in order.
  std::vector<std::string> targets() const;
  std::vector<json::Value> presence_bodies() const;
  json::Value devices() const;

  Reply answer(const Request& request, DeviceList list);
  // A PATCH: changes the element with that id, else hands the request to
  // `others` (the route installed before, may be empty: 404).
  Reply patch(const Request& request, const Handler& others);
  Reply remove(const Request& request);
  Reply presence(const Request& request);
  Reply wake(const Request& request);

 private:
  bool authorised(const Request& request) const;  // mu_ held
  // The element of the first list with this "id", or none (mu_ held).
  json::Value* find(const std::string& id);

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable released_;
  DeviceRoutesOptions options_;
  json::Value mine_ = json::Value::array();
  json::Value orgs_ = json::Value::array();
  std::optional<Reply> mine_failure_;
  std::optional<Reply> orgs_failure_;
  bool slow_ = false;
  json::Value wake_answer_ = json::Value{{"helpers", 0}};
  std::vector<std::string> targets_;
  std::vector<json::Value> presence_bodies_;
};

std::shared_ptr<DeviceRoutes> install_device_routes(AccountDouble& server, DeviceRoutesOptions options = {});

// The record the account server keeps of the device that reports itself:
//
//   auto proofs = install_proof_routes(*account);
//   auto device = install_current_device_routes(*account, {.session_token = "tok", .proofs = proofs});
//   device->script({Reply::json({{"device", {{"id", "dev-1"}, {"allow_agent", false}}}})});  // the next PUT
//   … the app reports …
//   EXPECT_EQ(device->puts().at(0).proof_ok, true);
//
// A PUT's card becomes the record: {"id": the record's id, "name",
// "allow_agent", "allow_shell"} as the card has them, and the answer is
// {"device": record}, unless a scripted reply is waiting (taken in order).
// A PATCH to the record's id changes the members it names and answers the
// same way; another id goes on to the PATCH route installed before, or gets
// 404 when there is none. A bearer other than the session gets 401.
struct CurrentDeviceOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
  std::string device_id = "dev-1";
  // With it, each PUT's "proof" is checked for the device-report purpose
  // against the card's "public_key".
  std::shared_ptr<ProofRoutes> proofs{};
};

class CurrentDevice {
 public:
  struct Put {
    json::Value body;               // as sent (null when it did not parse)
    std::optional<bool> proof_ok;   // none: the body had no "proof" (or no proofs to check with)
  };
  struct Patch {
    std::string id;
    json::Value body;
  };

  explicit CurrentDevice(CurrentDeviceOptions options) : options_(std::move(options)) {}

  // The replies of the next PUTs, in order, before the record's own answer.
  void script(std::vector<Reply> replies);
  // Every request of this kind answered with this, or normally again.
  void set_put_failure(std::optional<Reply> reply);
  void set_patch_failure(std::optional<Reply> reply);

  std::vector<Put> puts() const;
  // The "public_key" text of the last PUT's card: the key the account knows
  // for this device; empty before a report (or when the card had none).
  std::string reported_key() const;
  // The PATCH requests this record answered (its own id; every id when no
  // route was installed before).
  std::vector<Patch> patches() const;
  json::Value record() const;

  Reply put(const Request& request);
  Reply patch(const Request& request, const Handler& others);

 private:
  bool authorised(const Request& request) const;  // mu_ held

  mutable std::mutex mu_;  // guards everything below
  CurrentDeviceOptions options_;
  json::Value record_ = json::Value::object();
  std::vector<Reply> scripted_;
  std::optional<Reply> put_failure_;
  std::optional<Reply> patch_failure_;
  std::vector<Put> puts_;
  std::vector<Patch> patches_;
};

std::shared_ptr<CurrentDevice> install_current_device_routes(AccountDouble& server, CurrentDeviceOptions options = {});
// Routes the PUT and PATCH above to an existing record (other ids of the
// PATCH on to the route there was before).
void route_current_device(AccountDouble& server, const std::shared_ptr<CurrentDevice>& routes);

}  // namespace quillory_testing::account
