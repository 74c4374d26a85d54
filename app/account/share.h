#pragma once

// Account-server calls made on behalf of the host's shared features (session
// links): the request goes to the effective account server with the
// account's session token as the bearer credential, or in guest mode
// without one, the guest key.
//
//   auto answer = co_await account::share::host_call("POST", "/v1/links", body);
//   if (!answer) return fail(answer.error());   // a plain sentence for the UI
//
// Thread-safety: any task.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"

namespace quillory::account::share {

// The JSON value of a successful answer, or an error text: the text of
// err.signIn without any credential; "Cannot reach the account server ({})."
// with the cause when the server cannot be reached; otherwise the error text
// of the failed answer.
boost::asio::awaitable<std::expected<quillory_base::json::Value, std::string>> host_call(
    std::string method, std::string path, std::optional<quillory_base::json::Value> body);

}  // namespace quillory::account::share
