#include "app/account/account.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "app/i18n/i18n.h"
#include "app/machine/machine.h"
#include "app/state/app_file.h"
#include "app/state/settings_save.h"
#include "app/state/state.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/version.h"
#include "core/config.h"
#include "core/discovery/discovery.h"
#include "core/fsutil.h"

namespace quillory::account {

namespace text = quillory_base::text;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

// The one account state of the process.
struct Inner {
  AccountFile file;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> relay_id;
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}
Inner& inner() {  // guarded by mu()
  static Inner i;
  return i;
}

// Writes the file; caller holds mu(). A failure is logged, not reported.
void save(const Inner& in) {
  if (!in.path) return;
  if (auto r = quillory_core::fsutil::write_private_atomic(*in.path, json::write_pretty(in.file)); !r)
    logger()->warn("account: cannot write account.json (error: {})", r.error().message());
}

bool guest_locked(const Inner& in) { return in.file.guest && !in.file.token; }

std::string sign_in_text() { return std::string(i18n::t("err.signIn")); }

}  // namespace

std::optional<std::array<std::uint8_t, 32>> RelayAccess::server_key_bytes() const {
  std::array<std::uint8_t, 32> out{};
  if (!text::hex_decode_into(text::trim(server_key), out)) return std::nullopt;
  return out;
}

void init() {
  load(state::app_file("account.json"));
  state::follow_settings_in_account(config_changed);
}

void load(const std::filesystem::path& path) {
  AccountFile file;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto read = json::read<AccountFile>(content)) file = std::move(*read);
  }
  std::lock_guard lock(mu());
  inner().file = std::move(file);
  inner().path = path;
}

AccountFile snapshot() {
  std::lock_guard lock(mu());
  return inner().file;
}

bool is_guest() {
  std::lock_guard lock(mu());
  return guest_locked(inner());
}

bool is_signed_in() {
  std::lock_guard lock(mu());
  return inner().file.token.has_value();
}

bool may_go_online() {
  std::lock_guard lock(mu());
  return inner().file.token.has_value() || inner().file.guest;
}

std::optional<std::string> refuse_guest() {
  if (!is_guest()) return std::nullopt;
  return std::string(i18n::t("err.guestConnect"));
}

void config_changed(bool) {
  // The device report belongs to the account client proper; nothing to send here.
}

std::string effective_server(std::string_view saved) {
  if (auto s = api::normalize_server(saved); !s.empty()) return s;
  if (const char* env = std::getenv("QUILLORY_ACCOUNT_SERVER"); env && text::is_valid_utf8(env)) {
    if (auto s = api::normalize_server(env); !s.empty()) return s;
  }
  return std::string(kDefaultServer);
}

std::optional<Credentials> credentials() {
  std::lock_guard lock(mu());
  if (!inner().file.token) return std::nullopt;
  return Credentials{effective_server(inner().file.server), *inner().file.token};
}

void set_relay_id(std::string id) {
  std::lock_guard lock(mu());
  inner().relay_id = std::move(id);
}

std::optional<std::string> relay_id() {
  std::lock_guard lock(mu());
  return inner().relay_id;
}

namespace {
std::mutex& handler_mu() {
  static std::mutex m;
  return m;
}
std::function<void()>& session_end_handler() {  // guarded by handler_mu()
  static std::function<void()> h;
  return h;
}
}  // namespace

void on_session_end(std::function<void()> handler) {
  std::lock_guard lock(handler_mu());
  session_end_handler() = std::move(handler);
}

void signed_out() {
  bool ended = false;
  {
    std::lock_guard lock(mu());
    auto& in = inner();
    ended = in.file.token.has_value();
    in.file.token.reset();
    in.file.user.reset();
    in.file.device_id.reset();
    in.file.relay.reset();
    save(in);
  }
  if (!ended) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(handler_mu());
    handler = session_end_handler();
  }
  if (handler) handler();
}

// ---- calls

CmdError CmdError::local(std::string detail) { return CmdError{.detail = std::move(detail)}; }

CmdError CmdError::from(const api::ApiError& e) {
  CmdError out{.status = e.status(), .detail = e.text()};
  if (const auto* s = std::get_if<api::ServerError>(&e)) {
    const auto& b = s->body;
    if (b.is_object()) {
      if (s->status == 409 && b.contains("current")) out.conflict = b["current"];
      if (b.contains("error") && b["error"].is_string()) out.error = b["error"].get<std::string>();
      if (b.contains("mfa_token") && b["mfa_token"].is_string()) out.mfa_token = b["mfa_token"].get<std::string>();
    }
  }
  return out;
}

json::Value CmdError::to_json() const {
  json::Value v = json::Value::object();
  v["status"] = status ? json::Value(*status) : json::Value();
  v["detail"] = detail;
  if (conflict) v["conflict"] = *conflict;
  if (error) v["error"] = *error;
  if (mfa_token) v["mfa_token"] = *mfa_token;
  return v;
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> authed(http::Method method, std::string path,
                                                                    std::optional<json::Value> body) {
  const auto signed_out_error = [] { return CmdError{.status = 401, .detail = std::string(kSignedOutText)}; };
  auto creds = credentials();
  if (!creds) co_return std::unexpected(signed_out_error());
  auto answer = co_await api::call(method, creds->server, std::move(path), creds->token, std::move(body));
  if (answer) co_return std::move(*answer);
  if (answer.error().status() == 401) {
    // A token that changed meanwhile belongs to a newer sign-in: leave it.
    auto now = credentials();
    if (now && now->token == creds->token) signed_out();
    co_return std::unexpected(signed_out_error());
  }
  co_return std::unexpected(CmdError::from(answer.error()));
}

json::Value guest_key_body(std::string_view public_key, std::string_view name) {
  return json::Value{{"public_key", std::string(public_key)},
                     {"name", std::string(name)},
                     {"platform", "linux"},
                     {"app_version", quillory_base::kVersion}};
}

std::string device_name(state::AppState& app) {
  std::string configured;
  {
    std::lock_guard lock(app.config_mu);
    configured = std::string(text::trim(app.config.device_name));
  }
  namespace config = quillory_core::config;
  if (!config::is_generic_device_name(configured)) return configured;
  auto fallback = std::string(text::trim(config::Config::defaults().device_name));
  if (!config::is_generic_device_name(fallback)) return fallback;
  return quillory_core::discovery::os_display_name();
}

namespace {

// The remembered access with its missing server key filled when the server
// gives one; never fails.
boost::asio::awaitable<RelayAccess> fill_server_key(RelayAccess access) {
  std::string server;
  {
    std::lock_guard lock(mu());
    server = effective_server(inner().file.server);
  }
  auto answer = co_await api::call(http::Method::Get, server, "/v1/proof/challenge", std::nullopt, std::nullopt);
  if (!answer || !answer->is_object() || !answer->contains("server_key") || !(*answer)["server_key"].is_string())
    co_return access;
  const auto key = (*answer)["server_key"].get<std::string>();
  std::array<std::uint8_t, 32> bytes{};
  if (!text::hex_decode_into(text::trim(key), bytes)) co_return access;
  access.server_key = key;
  std::lock_guard lock(mu());
  auto& in = inner();
  if (in.file.relay && in.file.relay->key == access.key) {
    in.file.relay->server_key = key;
    save(in);
  }
  co_return access;
}

std::optional<std::string> trimmed_text(const json::Value& v, const char* member) {
  if (!v.is_object() || !v.contains(member) || !v[member].is_string()) return std::nullopt;
  return std::string(text::trim(v[member].get<std::string>()));
}

}  // namespace

boost::asio::awaitable<std::expected<RelayAccess, std::string>> relay_access(state::AppState& app, bool refresh) {
  if (!refresh) {
    std::optional<RelayAccess> remembered;
    {
      std::lock_guard lock(mu());
      remembered = inner().file.relay;
    }
    if (remembered) {
      if (!remembered->server_key.empty()) co_return std::move(*remembered);
      co_return co_await fill_server_key(std::move(*remembered));
    }
  }

  // The lease (when the service offers one) decides which key this device has.
  auto job = [] { return machine::public_hex(); };
  const std::string public_hex = co_await quillory_base::rt::spawn_blocking(std::move(job));
  bool guest = false;
  bool signed_in = false;
  std::string server;
  {
    std::lock_guard lock(mu());
    guest = guest_locked(inner());
    signed_in = inner().file.token.has_value();
    server = effective_server(inner().file.server);
  }
  if (!guest && !signed_in) co_return std::unexpected(sign_in_text());

  std::expected<json::Value, std::string> answer;
  if (guest) {
    auto body = guest_key_body(public_hex, device_name(app));
    auto got = co_await api::call(http::Method::Post, server, "/v1/relay/guest", std::nullopt, std::move(body));
    if (got) {
      answer = std::move(*got);
    } else {
      answer = std::unexpected(got.error().text());
    }
  } else {
    auto got = co_await authed(http::Method::Post, "/v1/relay/key", json::Value::object());
    if (got) {
      answer = std::move(*got);
    } else {
      answer = std::unexpected(got.error().detail);
    }
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  auto address = trimmed_text(*answer, "address");
  auto key = trimmed_text(*answer, "key");
  if (!address || address->empty() || !key || key->empty())
    co_return std::unexpected(std::string("the account server gave no relay"));
  RelayAccess access{*address, *key, trimmed_text(*answer, "server_key").value_or("")};

  std::lock_guard lock(mu());
  auto& in = inner();
  const bool unchanged = guest ? guest_locked(in) : in.file.token.has_value();
  if (!unchanged) co_return std::unexpected(sign_in_text());
  in.file.relay = access;
  save(in);
  co_return access;
}

}  // namespace quillory::account
