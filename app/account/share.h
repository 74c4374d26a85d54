#pragma once

// Account-server calls of the host's shared features (session links: create,
// revoke, mark used). Unlike authed() they also work in guest mode, with the
// stored relay access key as the credential, and never end the session: a
// failure comes back as a plain sentence for the UI.
//
//   auto answer = co_await account::share::host_call(http::Method::Post, "/v1/links", body);
//   if (!answer) return fail(answer.error());
//
// Thread-safety: any task; the account state is copied under its lock first.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/net/http.h"

namespace quillory::account::share {

// `method` on `path` of the effective account server, the session token as
// bearer credential, or in guest mode without a token the relay access key.
// The answer's JSON value, or: the err.signIn text without any credential
// (nothing sent); "Cannot reach the account server (<cause>)." when no
// answer came; the server's error message otherwise (a 401 included).
boost::asio::awaitable<std::expected<quillory_base::json::Value, std::string>> host_call(
    quillory_base::net::http::Method method, std::string path, std::optional<quillory_base::json::Value> body);

}  // namespace quillory::account::share
