#pragma once

// The account data store: a small key-value store the account server keeps
// per account, a version number per key, where the UI keeps what follows
// the user from device to device (saved devices, settings). Writes name the
// version they replace; the server refuses a write over another one with
// 409 and the item it holds now (the CmdError's `conflict`), for the UI to
// merge and write again.
//
//   auto item = co_await account::data::get(account, "peers");  // null when the key has no value
//   auto saved = co_await account::data::put(account, "peers", value, 7);
//   // a 409: the error's conflict holds the server's item
//
// Keys are checked (valid_key) before anything else; a valid key needs no
// escaping in a path. Thread-safety: any task, concurrently.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/account.h"
#include "base/json/json.h"

namespace quillory::account::data {

using Outcome = std::expected<json::Value, CmdError>;

// The refusal of a key valid_key refuses: "bad data key " and the key as
// text::quoted writes it, status null.
CmdError bad_key(std::string_view key);

// GET /v1/data: the answer's `items` ({} when missing).
boost::asio::awaitable<Outcome> all(Account& a);
// GET /v1/data/<key>: the answer unchanged; a 404 gives null.
boost::asio::awaitable<Outcome> get(Account& a, std::string key);
// PUT /v1/data/<key> {"value", "base_version" only when given}: the answer
// or the failure unchanged.
boost::asio::awaitable<Outcome> put(Account& a, std::string key, json::Value value,
                                    std::optional<std::int64_t> base_version);

}  // namespace quillory::account::data
