#include "base/net/internal/connect.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory_base::net::internal {

using tcp = asio::ip::tcp;
using http::TransportError;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<std::expected<tcp::resolver::results_type, TransportError>> resolve(const Target& t,
                                                                                    Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, until);
  auto outcome = co_await (resolver.async_resolve(t.host, t.port, kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return std::unexpected(TransportError{"timed out"});
  auto [ec, results] = std::get<0>(std::move(outcome));
  rethrow_if_cancelled(ec);
  if (ec) co_return std::unexpected(TransportError{"cannot resolve " + t.host + ": " + describe(ec)});
  co_return results;
}

// Sets SNI and the name or address that the certificate must carry.
std::expected<void, TransportError> prepare_tls(SSL* ssl, const Target& target, http::Tls policy) {
  // SNI carries names only, never an address literal.
  if (!target.host_is_address && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1)
    return std::unexpected(TransportError{"cannot set the TLS server name"});
  if (policy == http::Tls::AcceptAnyCertificate || policy == http::Tls::PinnedKey) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = target.host_is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                                         : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
  if (set != 1) return std::unexpected(TransportError{"cannot set the name to check the certificate against"});
  return {};
}

// Why a TLS handshake failed: the certificate check's own reason when that
// refused the server, else the library's.
std::string handshake_failure(SSL* ssl, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    return std::string("TLS handshake failed: certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "TLS handshake failed: connection closed";
  return "TLS handshake failed: " + describe(ec);
}

}  // namespace

std::optional<http::KeyHash> server_key(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return std::nullopt;
  http::KeyHash out{};
  unsigned int out_len = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(len), out.data(), &out_len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok || out_len != out.size()) return std::nullopt;
  return out;
}

std::expected<Target, TransportError> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(TransportError{"invalid URL"});
  const auto& u = *parsed;
  const std::string scheme = text::ascii_lower(std::string_view(u.scheme()));
  if (scheme != "http" && scheme != "https")
    return std::unexpected(TransportError{"unsupported URL scheme `" + scheme + "`"});
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(TransportError{"URL without host"});
  Target t;
  t.tls = scheme == "https";
  const auto type = u.host_type();
  t.host_is_address = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
  if (type == boost::urls::host_type::ipv6) {
    t.host = std::string(u.encoded_host_address());
  } else {
    t.host = std::string(u.encoded_host());
  }
  const std::string default_port = t.tls ? "443" : "80";
  t.port = u.has_port() ? std::string(u.port()) : default_port;
  if (t.port.empty()) t.port = default_port;
  t.host_header = std::string(u.encoded_host_and_port());
  t.path_and_query = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
  return t;
}

asio::awaitable<std::expected<Stream, TransportError>> open_stream(const http::Client& client, const Target& target,
                                                                   Clock::time_point deadline) {
  if (client.setup_error()) co_return std::unexpected(TransportError{*client.setup_error()});
  auto results = co_await resolve(target, deadline);
  if (!results) co_return std::unexpected(results.error());

  PlainStream plain(co_await asio::this_coro::executor);
  plain.expires_at(deadline);
  auto [cec, _] = co_await plain.async_connect(*results, kTuple);
  rethrow_if_cancelled(cec);
  if (cec) co_return std::unexpected(TransportError{describe(cec)});
  if (!target.tls) co_return Stream(std::in_place_index<0>, std::move(plain));

  TlsStream tls(std::move(plain), *ClientAccess::tls_context(client));
  if (auto ready = prepare_tls(tls.native_handle(), target, client.options().tls); !ready)
    co_return std::unexpected(ready.error());
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  rethrow_if_cancelled(hec);
  if (hec) co_return std::unexpected(TransportError{handshake_failure(tls.native_handle(), hec)});
  if (client.options().tls == http::Tls::PinnedKey) {
    const auto key = server_key(tls.native_handle());
    // Compared in full: the hash is public, so no constant-time compare is needed.
    if (!key || *key != client.options().pinned_key)
      co_return std::unexpected(TransportError{std::string(http::kNotPinnedKey)});
  }
  co_return Stream(std::in_place_index<1>, std::move(tls));
}

void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  if (ec == beast::http::error::body_limit) return "answer too large";
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof) return "connection closed before an answer";
  std::string m = ec.message();
  if (!m.empty()) m[0] = text::ascii_lower(m[0]);
  return m;
}

}  // namespace quillory_base::net::internal
