#pragma once

// The client of the NanoKVM board's own web API, which the service on the
// board reaches over loopback HTTPS: the sign-in with the board's web
// login, authorised JSON requests (stream settings, the virtual
// microphone) and the board's H.264 stream, a secure WebSocket.
//
//   namespace local = quillory_desktop_helper::linux::nanokvm::local;
//   auto board = std::make_shared<local::Local>(config.user, config.password);
//   if (auto r = co_await board->post("/api/stream/quality", {{"quality", 4000}}); !r) log(r.error());
//   auto stream = co_await board->h264();
//   while (auto unit = co_await local::next_frame(*stream)) send(unit->data, unit->timestamp_us);
//
// The board's server shows a certificate of its own: the one HTTP client of
// the process accepts any certificate, and only for kBase. Every failure is
// a text for the caller to log or print; nothing here logs, and neither the
// password nor the token ever appears in a text.
//
// Thread-safety: a Local is shared (std::shared_ptr) by threads and tasks;
// its one mutable member, the token, sits behind a leaf mutex held only to
// copy, store or clear it. An open Stream has one reader.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/net/websocket.h"
#include "base/short_names.h"

namespace quillory_desktop_helper::linux::nanokvm::local {

// The board's web server on the board itself (port 443).
inline constexpr const char kBase[] = "https://127.0.0.1";
// Connecting to the board, and one whole exchange up to the answer's last
// byte; a board that accepts and then stalls fails a request within this.
inline constexpr std::chrono::seconds kConnectLimit{5};
inline constexpr std::chrono::seconds kExchangeLimit{10};
// Opening the H.264 stream (TCP, TLS, upgrade) is bounded like one exchange:
// unbounded, a board that accepts and stalls would hold video and
// screenshots until a restart.
inline constexpr std::chrono::seconds kOpenLimit{10};

inline constexpr const char kVirtualDevice[] = "/api/vm/device/virtual";
inline constexpr const char kStreamPath[] = "/api/stream/h264/direct";

// The board's H.264 stream, open.
using Stream = quillory_base::net::websocket::Connection;

// One access unit of the stream, in a buffer of its own.
struct AccessUnit {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp_us = 0;
  bool key = false;
};

class Local {
 public:
  // The board's web login, sent exactly as stored; no token yet.
  Local(std::string user, std::string password);

  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  // Signs in and caches the token. Fails with "the NanoKVM server does not
  // answer (…)" when the exchange fails, the HTTP client's text alone when
  // the answer is not JSON, and "the NanoKVM server refused the sign-in:
  // <msg or "no reason">" unless "code" is the integer 0 with a non-empty
  // "data"."token". A failure leaves the cached token as it was.
  boost::asio::awaitable<std::expected<std::string, std::string>> login();
  // The cached token, else login().
  boost::asio::awaitable<std::expected<std::string, std::string>> token();
  // Drops the cached token: the next use signs in again.
  void forget();

  // POST `path` (beginning with "/") with `body` under the token. A 401 to
  // the first attempt signs in again and repeats once. Succeeds when the
  // answer's "code" is the integer 0, else fails with "<path>: <msg or
  // "refused">" (an answer that is not JSON too); an exchange that fails
  // gives the HTTP client's text.
  boost::asio::awaitable<std::expected<void, std::string>> post(std::string_view path, json::Value body);
  // The board's virtual microphone switch ("data"."isMicEnabled", whatever
  // "code" says), with post()'s one repeat after a 401. Fails with the HTTP
  // client's text for an answer that is not JSON and with
  // "/api/vm/device/virtual: no isMicEnabled" when that is not a boolean.
  boost::asio::awaitable<std::expected<bool, std::string>> mic_enabled();
  // Flips the virtual microphone (post() of {"device": "mic", "type": ""}).
  boost::asio::awaitable<std::expected<void, std::string>> toggle_mic();
  // Opens the H.264 stream with the token as the "nano-kvm-token" cookie,
  // within kOpenLimit per attempt. A failed first attempt forgets the token
  // and tries once more; the text is the last attempt's: "cannot connect to
  // the NanoKVM server (…)", "TLS to the NanoKVM server: …" or "the NanoKVM
  // H.264 stream: …". A refused sign-in is returned at once.
  boost::asio::awaitable<std::expected<Stream, std::string>> h264();

 private:
  struct Answer;
  boost::asio::awaitable<std::expected<Answer, std::string>> authorised(quillory_base::net::http::Method method,
                                                                       std::string_view path,
                                                                       std::optional<json::Value> body);
  void store(const std::string& token);

  const std::string user_;
  const std::string password_;
  std::mutex mu_;  // leaf; guards token_
  std::optional<std::string> token_;
};

// The access unit of one binary stream message: byte 0 the frame type (1 a
// key frame), bytes 1–8 the time stamp in microseconds (little-endian), the
// rest the unit. None for a message shorter than 10 bytes.
std::optional<AccessUnit> frame_of(std::string_view message);

// The next access unit of `stream`: text messages and binary ones that carry
// no unit are skipped. None once the board closed the stream, it ended or a
// read failed. No time limit of its own: callers bound each call.
boost::asio::awaitable<std::optional<AccessUnit>> next_frame(Stream& stream);

}  // namespace quillory_desktop_helper::linux::nanokvm::local
