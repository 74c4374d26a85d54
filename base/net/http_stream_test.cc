#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "base/net/http.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"

namespace {

using namespace quillory_base::short_names;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;
using quillory_testing::account::streamed_bytes;
using namespace std::chrono_literals;

// What a sink was handed.
struct Received {
  std::string bytes;
  std::vector<std::size_t> pieces;
  bool streamed = false;  // the head handler asked for a sink
};

// Hands every 2xx body to a sink that keeps it, and reads other bodies whole.
// The sink refuses once it holds `refuse_after` bytes.
http::HeadHandler keeper(std::shared_ptr<Received> got, std::size_t refuse_after = SIZE_MAX) {
  return [got, refuse_after](const http::Response& head) -> asio::awaitable<std::expected<http::BodySink, std::string>> {
    if (head.status / 100 != 2) co_return http::BodySink{};
    got->streamed = true;
    co_return [got, refuse_after](std::string_view piece) -> asio::awaitable<std::expected<void, std::string>> {
      got->bytes.append(piece);
      got->pieces.push_back(piece.size());
      if (got->bytes.size() >= refuse_after) co_return std::unexpected(std::string("disk full"));
      co_return std::expected<void, std::string>{};
    };
  };
}

// A body source of pieces of the given sizes (streamed_bytes), then the end;
// an error text in place of the piece at `fail_at`.
http::BodySource pieces_of(std::vector<std::size_t> sizes, std::size_t fail_at = SIZE_MAX) {
  auto next = std::make_shared<std::size_t>(0);
  auto offset = std::make_shared<std::uint64_t>(0);
  return [sizes = std::move(sizes), fail_at, next, offset]() -> asio::awaitable<std::expected<std::string, std::string>> {
    const std::size_t i = (*next)++;
    if (i == fail_at) co_return std::unexpected(std::string("read error"));
    if (i >= sizes.size()) co_return std::string();
    std::string piece = streamed_bytes(*offset, sizes[i]);
    *offset += sizes[i];
    co_return piece;
  };
}

class HttpStream : public testing::Test {
 protected:
  void SetUp() override {
    auto plain = AccountDouble::start({.max_request_body = 4 * 1024 * 1024});
    ASSERT_TRUE(plain) << plain.error();
    auto tls = AccountDouble::start({.https = true, .max_request_body = 4 * 1024 * 1024});
    ASSERT_TRUE(tls) << tls.error();
    doubles.push_back(std::move(*plain));
    doubles.push_back(std::move(*tls));
  }
  std::expected<http::Response, http::TransportError> receive(http::Request r, http::HeadHandler on_head,
                                                              http::ClientOptions o = {}) {
    http::Client client(std::move(o));
    return runtime.block_on(client.receive(std::move(r), std::move(on_head)));
  }
  std::expected<http::Response, http::TransportError> send_streamed(http::Request r, http::BodySource source) {
    http::Client client;
    return runtime.block_on(client.send_streamed(std::move(r), std::move(source)));
  }

  rt::Runtime runtime{{.worker_threads = 2}};
  std::vector<std::unique_ptr<AccountDouble>> doubles;
};

// A body far above max_body arrives whole through the sink, in pieces of at
// most kStreamPiece, with its length announced or chunked, plain or TLS.
TEST_F(HttpStream, AStreamedBodyReachesTheSinkPieceByPiece) {
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 7;
  for (auto& d : doubles) {
    d->route("GET", "/length", [](const Request&) { return Reply::stream(kSize); });
    d->route("GET", "/chunked", [](const Request&) { return Reply::stream(kSize).chunked_body(); });
    for (const char* path : {"/length", "/chunked"}) {
      SCOPED_TRACE(d->url() + path);
      auto got = std::make_shared<Received>();
      auto answer = receive({.url = d->url() + path}, keeper(got), {.max_body = 1000});
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->status, 200);
      EXPECT_TRUE(answer->body.empty());
      EXPECT_EQ(answer->server_key.has_value(), d->url().starts_with("https"));
      ASSERT_EQ(got->bytes.size(), kSize);
      EXPECT_TRUE(got->bytes == streamed_bytes(0, kSize));
      EXPECT_GT(got->pieces.size(), 1u);
      for (auto n : got->pieces) {
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, http::kStreamPiece);
      }
    }
  }
}

// Without a sink the body is read whole, under max_body.
TEST_F(HttpStream, WithoutASinkTheBodyIsReadWholeUnderTheLimit) {
  auto& d = doubles.front();
  d->route("GET", "/missing", [](const Request&) { return Reply::error(404, "no such transfer"); });
  d->route("GET", "/html", [](const Request&) { return Reply::html(std::string(2000, 'x'), 500); });
  auto got = std::make_shared<Received>();
  auto missing = receive({.url = d->url() + "/missing"}, keeper(got));
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"detail":"no such transfer"})");
  EXPECT_FALSE(got->streamed);
  auto large = receive({.url = d->url() + "/html"}, keeper(got), {.max_body = 1999});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text, "answer too large");
  auto fits = receive({.url = d->url() + "/html"}, keeper(got), {.max_body = 2000});
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->body.size(), 2000u);
}

TEST_F(HttpStream, ARefusalOfTheHandlerOrTheSinkEndsTheExchangeWithItsText) {
  auto& d = doubles.back();
  d->route("GET", "/f", [](const Request&) { return Reply::stream(1024 * 1024); });
  auto got = std::make_shared<Received>();
  auto refused = receive({.url = d->url() + "/f"}, keeper(got, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "disk full");
  EXPECT_EQ(got->pieces.size(), 1u);

  auto head_refused = receive({.url = d->url() + "/f"},
                              [](const http::Response&) -> asio::awaitable<std::expected<http::BodySink, std::string>> {
                                co_return std::unexpected(std::string("no room"));
                              });
  ASSERT_FALSE(head_refused);
  EXPECT_EQ(head_refused.error().text, "no room");
}

// A body that ends early is never taken for the whole: cut (with its length
// announced, or inside the chunks) or stalled past the time-out.
TEST_F(HttpStream, ABodyThatStopsEarlyFails) {
  for (auto& d : doubles) {
    d->route("GET", "/cut", [](const Request&) { return Reply::stream(1024 * 1024).cut_after(300'000); });
    d->route("GET", "/cut-chunks",
             [](const Request&) { return Reply::stream(1024 * 1024).chunked_body().cut_after(300'000); });
    d->route("GET", "/stall", [](const Request&) { return Reply::stream(1024 * 1024).stalls_after(300'000); });
    struct Case {
      const char* path;
      std::chrono::milliseconds timeout;
      const char* error;
    } cases[] = {{"/cut", 20s, "answer cut short"}, {"/cut-chunks", 20s, "answer cut short"},
                 {"/stall", 300ms, "timed out"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(d->url() + c.path);
      auto got = std::make_shared<Received>();
      auto answer = receive({.url = d->url() + c.path, .timeout = c.timeout}, keeper(got));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, c.error);
      EXPECT_LE(got->bytes.size(), 300'000u);
      EXPECT_TRUE(got->bytes == streamed_bytes(0, got->bytes.size()));
    }
  }
}

// The body goes out chunked as the source gives it, without a length.
TEST_F(HttpStream, AStreamedRequestBodyIsSentChunkedAsItComes) {
  for (auto& d : doubles) {
    SCOPED_TRACE(d->url());
    d->route("PUT", "/up", [](const Request& r) { return Reply::json({{"size", r.body.size()}}, 201); });
    const std::vector<std::size_t> sizes = {65536, 65536, 65536, 10};
    auto answer = send_streamed(
        {.method = http::Method::Put, .url = d->url() + "/up", .headers = {{"Authorization", "Bearer t", true}},
         .content_type = "application/octet-stream"},
        pieces_of(sizes));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, R"({"size":196618})");
    auto seen = d->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].chunks, sizes);
    EXPECT_TRUE(seen[0].body == streamed_bytes(0, 196618));
    EXPECT_EQ(seen[0].headers.count("content-length"), 0u);
    EXPECT_EQ(seen[0].headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(seen[0].bearer(), "t");

    auto empty = send_streamed({.method = http::Method::Put, .url = d->url() + "/up"}, pieces_of({}));
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(empty->body, R"({"size":0})");
  }
}

// A failing source ends the connection before the last chunk: the server
// never sees a complete request.
TEST_F(HttpStream, AFailingSourceFailsTheRequestWithItsText) {
  for (auto& d : doubles) {
    SCOPED_TRACE(d->url());
    d->route("PUT", "/up", [](const Request&) { return Reply::empty(201); });
    auto answer = send_streamed({.method = http::Method::Put, .url = d->url() + "/up"}, pieces_of({65536, 100}, 1));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "read error");
    EXPECT_TRUE(d->requests().empty());
  }
}

}  // namespace
