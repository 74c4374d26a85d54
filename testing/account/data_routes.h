#pragma once

// The account server's data store on an AccountDouble: a version per key,
// counted from 1 at the first write.
//   GET /v1/data        (Bearer session) → {"items": {key: item, …}}
//   GET /v1/data/{key}                   → item, or 404 when the key has none
//   PUT /v1/data/{key}  {"value", "base_version"?} → the new item
// An item is {"key", "value", "version"}. A PUT naming a base_version other
// than the stored version (0 for a key without a value) is refused with 409
// {"detail", "current": the stored item, or null}; one without base_version
// always writes: base_version 0 writes only where nothing is stored, a
// positive one only over that version.
//
//   auto data = install_data_routes(*account, {.session_token = kSessionToken});
//   data->set_item("peers", json::Value::array(), 4);
//   … the app writes with base_version 3 …
//   EXPECT_EQ(data->puts().back()["base_version"], 3);
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

struct DataRoutesOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
};

class DataRoutes {
 public:
  explicit DataRoutes(DataRoutesOptions options) : options_(std::move(options)) {}

  // Stores an item as another device would have written it.
  void set_item(const std::string& key, json::Value value, std::int64_t version);
  // The stored item, or null.
  json::Value item(const std::string& key) const;
  // The bodies of the PUTs (null when one did not parse) and their keys, in order.
  std::vector<json::Value> puts() const;
  std::vector<std::string> put_keys() const;
  // Every data request answered with this, or normally again.
  void set_failure(std::optional<Reply> reply);
  // PUTs of `key` answered with this, or normally again (other keys and
  // reads are served as usual).
  void set_put_failure(const std::string& key, std::optional<Reply> reply);
  // Runs before each PUT is served, with its key, outside the double's lock
  // (it may call set_item: another device's write that lands first).
  void set_before_put(std::function<void(const std::string& key)> hook);
  // PUTs answered 409 so far.
  std::size_t conflicts() const;

  Reply all(const Request& request);
  Reply get(const Request& request);
  Reply put(const Request& request);

 private:
  // A failure set, or a refused bearer, as its reply (mu_ held).
  std::optional<Reply> refusal(const Request& request) const;
  json::Value item_of(const std::string& key) const;  // mu_ held

  mutable std::mutex mu_;  // guards everything below
  DataRoutesOptions options_;
  std::map<std::string, std::pair<json::Value, std::int64_t>> items_;
  std::vector<json::Value> puts_;
  std::vector<std::string> put_keys_;
  std::optional<Reply> failure_;
  std::map<std::string, Reply> put_failures_;
  std::function<void(const std::string&)> before_put_;
  std::size_t conflicts_ = 0;
};

std::shared_ptr<DataRoutes> install_data_routes(AccountDouble& server, DataRoutesOptions options = {});

}  // namespace quillory_testing::account
