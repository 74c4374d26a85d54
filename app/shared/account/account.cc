#include "app/shared/account/account.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "app/shared/account/guest_agent.h"
#include "app/shared/account/internal/lent_tables.h"
#include "app/shared/account/proof.h"
#include "app/shared/account/report.h"
#include "app/shared/account/session.h"
#include "app/shared/account/tunnels.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/machine/machine.h"
#include "app/shared/state/app_file.h"
#include "app/shared/state/state.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "base/version.h"
#include "core/config.h"
#include "core/connection/key_proof.h"
#include "core/discovery/discovery.h"
#include "core/fsutil.h"

namespace quillory::account {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

bool guest_locked(const Inner& in) { return in.file.guest && !in.file.token; }

std::string sign_in_text() { return std::string(i18n::t("err.signIn")); }

// What a load found at the path.
struct Loaded {
  AccountFile file{};       // empty unless the file read
  bool unreadable = false;  // something is there, but it does not read as an AccountFile
};

Loaded read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {.unreadable = true};
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {.unreadable = true};
  auto read = json::read<AccountFile>(content);
  if (!read) return {.unreadable = true};
  return {.file = std::move(*read)};
}

// Moves an account.json that did not read at the last load out of the way of
// the save, unless it reads by now (repaired meanwhile) or is gone.
void keep_unreadable(const fs::path& path) {
  if (!read_file(path).unreadable) return;
  if (auto moved = quillory_core::fsutil::move_aside(path)) {
    logger()->warn("account: account.json does not read; it is kept as account.json.bad (path: {})",
                   moved->string());
  } else {
    logger()->warn("account: cannot keep the unreadable account.json aside (error: {})", moved.error().message());
  }
}

}  // namespace

// What an Attachment owns; one at a time.
struct Account::Lent {
  AppHandle app;
  // Before the tasks, so that it goes after them.
  std::shared_ptr<internal::LentTables> tables = std::make_shared<internal::LentTables>();
  std::vector<quillory_base::rt::Task<void>> tasks;  // background work, ended ones until the next start
  quillory_base::rt::Task<void> hourly;
  std::map<std::string, quillory_base::rt::Task<void>, std::less<>> long_lived;  // start_once, by name
};

Account::Account() = default;
Account::~Account() = default;

void Account::run_hook(std::function<void()> Hooks::*which) {
  if (auto h = hook(which)) h();
}

void Account::set_hooks(Hooks h) {
  std::lock_guard lock(hooks_mu_);
  hooks_ = std::move(h);
}

Hooks Account::hooks() {
  std::lock_guard lock(hooks_mu_);
  return hooks_;
}

void Inner::save() {
  if (!path) return;
  if (unreadable_on_disk) {
    unreadable_on_disk = false;
    keep_unreadable(*path);
  }
  if (auto r = quillory_core::fsutil::write_private_atomic(*path, json::write_pretty(file)); !r)
    logger()->warn("account: cannot write account.json (error: {})", r.error().message());
}

std::optional<std::array<std::uint8_t, 32>> RelayAccess::server_key_bytes() const {
  return proof::from_hex(server_key);
}

Account& of(state::AppState& state) {
  if (state.account == nullptr) throw std::logic_error("account: the state has no account");
  return *state.account;
}

// ---- the lent app

std::unique_ptr<Attachment> Account::attach(AppHandle app) {
  if (app.state == nullptr || app.clock == nullptr) throw std::logic_error("account: a lent app needs its state and clock");
  app.account = this;
  std::lock_guard lock(lent_mu_);
  if (lent_) throw std::logic_error("account: the app is lent twice");
  lent_ = std::make_unique<Lent>(Lent{.app = std::move(app),
                                      .tables = std::make_shared<internal::LentTables>(),
                                      .tasks = {},
                                      .hourly = {},
                                      .long_lived = {}});
  return std::unique_ptr<Attachment>(new Attachment(*this));
}

Attachment::~Attachment() {
  std::unique_ptr<Account::Lent> gone;
  {
    std::lock_guard lock(account_.lent_mu_);
    gone.swap(account_.lent_);
  }
  // The account link runs on the lent app too.
  std::optional<quillory_base::rt::Task<void>> link =
      account_.with_inner([](Inner& in) { return std::exchange(in.link_task, std::nullopt); });
  // So does the tunnel socket.
  std::vector<quillory_base::rt::Task<void>> tunnel_tasks;
  if (gone) tunnel_tasks = tunnels::internal::take_tasks(gone->tables->tunnels);
  // Dropped here, outside the locks: each task is cancelled.
}

void Attachment::settle() {
  for (;;) {
    std::vector<quillory_base::rt::Task<void>> running;
    {
      std::lock_guard lock(account_.lent_mu_);
      if (!account_.lent_ || account_.lent_->tasks.empty()) return;
      running.swap(account_.lent_->tasks);
    }
    for (auto& task : running) {
      try {
        task.block();
      } catch (const std::exception&) {
        // Cancelled or ended by an exception: logged at the task boundary.
      }
    }
  }
}

std::optional<AppHandle> Account::attached() {
  std::lock_guard lock(lent_mu_);
  if (!lent_) return std::nullopt;
  return lent_->app;
}

std::shared_ptr<internal::LentTables> Account::lent_tables() {
  std::lock_guard lock(lent_mu_);
  if (!lent_) return nullptr;
  return lent_->tables;
}

void Account::start_background(std::string_view name, std::function<boost::asio::awaitable<void>(AppHandle)> make) {
  auto app = attached();
  if (!app) return;
  // Spawned outside the lock: the task's start may run here, up to its first wait.
  auto task = quillory_base::rt::spawn(app->executor, make(*app), name);
  std::lock_guard lock(lent_mu_);
  if (!lent_) return;  // the owner went meanwhile: the task is cancelled as it drops
  std::erase_if(lent_->tasks, [](const quillory_base::rt::Task<void>& t) { return t.is_finished(); });
  lent_->tasks.push_back(std::move(task));
}

void Account::keep_hourly(quillory_base::rt::Task<void> task) {
  std::lock_guard lock(lent_mu_);
  if (lent_) lent_->hourly = std::move(task);
}

bool Account::start_once(std::string_view name, std::function<boost::asio::awaitable<void>(AppHandle)> make) {
  std::optional<AppHandle> app;
  {
    std::lock_guard lock(lent_mu_);
    if (!lent_) return false;
    if (!lent_->long_lived.try_emplace(std::string(name)).second) return false;
    app = lent_->app;
  }
  // Spawned outside the lock: the task's start may run here, up to its first wait.
  auto task = quillory_base::rt::spawn(app->executor, make(*app), name);
  std::lock_guard lock(lent_mu_);
  if (!lent_) return true;  // the owner went meanwhile: the task is cancelled as it drops
  if (auto it = lent_->long_lived.find(name); it != lent_->long_lived.end()) it->second = std::move(task);
  return true;
}

void init(Account& a, state::AppState& state) {
  load(a, state::app_file("account.json"));
  state.settings_followers.follow_in_account([&a](bool name_changed) { config_changed(a, name_changed); });
  const auto [signed_in, guest, agent] = a.with_inner([](const Inner& in) {
    return std::tuple(in.file.token.has_value(), in.file.guest, in.file.allow_agent);
  });
  // What the loaded state asks to run, started after the lock is gone.
  if (signed_in) {
    a.run_hook(&Hooks::start_link);
    a.run_hook(&Hooks::start_audit);
  } else if (guest) {
    if (agent) a.run_hook(&Hooks::start_link);
    if (auto app = a.attached()) apply_guest_preset(*app->state);
  }
  spawn_hourly_report(a);
}

void load(Account& a, const fs::path& path) {
  Loaded loaded = read_file(path);
  a.with_inner([&](Inner& in) {
    in.file = std::move(loaded.file);
    in.path = path;
    in.unreadable_on_disk = loaded.unreadable;
  });
}

AccountFile snapshot(Account& a) {
  return a.with_inner([](const Inner& in) { return in.file; });
}

Status status(Account& a) {
  return a.with_inner([](const Inner& in) {
    const AccountFile& f = in.file;
    Status s;
    s.signed_in = f.token.has_value();
    s.guest = guest_locked(in);
    s.server = effective_server(f.server);
    s.user = f.user;
    s.device = in.device.value_or(json::Value());
    s.allow_agent = f.allow_agent;
    s.allow_shell = f.allow_shell;
    s.link = in.link;
    if (s.guest) s.guest_agent = in.guest_agent.value_or(json::Value());
    // An account without a password of its own has no vault on this device.
    if (!f.token || (f.user && !f.user->password)) {
      s.vault = VaultState::Off;
    } else {
      s.vault = f.vault_key ? VaultState::Open : VaultState::Locked;
    }
    return s;
  });
}

bool is_guest(Account& a) {
  return a.with_inner([](const Inner& in) { return guest_locked(in); });
}

bool is_signed_in(Account& a) {
  return a.with_inner([](const Inner& in) { return in.file.token.has_value(); });
}

bool may_go_online(Account& a) {
  return a.with_inner([](const Inner& in) { return in.file.token.has_value() || in.file.guest; });
}

bool allow_agent(Account& a) {
  return a.with_inner([](const Inner& in) { return in.file.allow_agent; });
}

bool allow_shell(Account& a) {
  return a.with_inner([](const Inner& in) { return in.file.allow_agent && in.file.allow_shell; });
}

std::optional<std::string> user_id(Account& a) {
  return a.with_inner([](const Inner& in) -> std::optional<std::string> {
    if (!in.file.token || !in.file.user || in.file.user->id.empty()) return std::nullopt;
    return in.file.user->id;
  });
}

std::optional<std::string> refuse_guest(Account& a) {
  if (!is_guest(a)) return std::nullopt;
  return std::string(i18n::t("err.guestConnect"));
}

void config_changed(Account& a, bool name_changed) {
  if (!credentials(a)) return;
  if (name_changed) {
    a.start_background("account-rename", [](AppHandle app) { return rename_later(*app.account, *app.state); });
  } else {
    report_device_later(a, /*force=*/false);
  }
}

std::string effective_server(std::string_view saved) {
  if (auto s = api::normalize_server(saved); !s.empty()) return s;
  if (const auto env = quillory_base::sys::env("QUILLORY_ACCOUNT_SERVER"); env && text::is_valid_utf8(*env)) {
    if (auto s = api::normalize_server(*env); !s.empty()) return s;
  }
  return std::string(kDefaultServer);
}

std::optional<Credentials> credentials(Account& a) {
  return a.with_inner([](const Inner& in) -> std::optional<Credentials> {
    if (!in.file.token) return std::nullopt;
    return Credentials{effective_server(in.file.server), *in.file.token};
  });
}

std::optional<Credentials> machine_credentials(Account& a) {
  if (auto session = credentials(a)) return session;
  return guest_agent::credentials(a);
}

void set_relay_id(Account& a, std::string id) {
  const auto [changed, signed_in] = a.with_inner([&](Inner& in) {
    const bool same = in.relay_id && *in.relay_id == id;
    in.relay_id = std::move(id);
    return std::pair(!same, in.file.token.has_value());
  });
  // The account learns a new relay id from the next device report.
  if (changed && signed_in) report_device_later(a, /*force=*/false);
}

std::optional<std::string> relay_id(Account& a) {
  return a.with_inner([](const Inner& in) { return in.relay_id; });
}

std::uint8_t session_protocol(state::AppState& app) {
  std::shared_ptr<quillory_core::connection::node::Node> node;
  {
    std::lock_guard lock(app.node_mu);
    node = app.node;
  }
  return node ? node->max_version() : quillory_core::connection::node::default_max_version();
}

bool valid_key(std::string_view key) {
  // The account data store's keys: short, lower-case, path-safe.
  constexpr std::size_t kMaxKeyBytes = 64;
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(key.front())) return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [&](char c) { return lower_or_digit(c) || c == '-' || c == '.' || c == '_'; });
}

void signed_out(Account& a) {
  logger()->info("account: the session ended on the server");
  clear_session(a);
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
      if (b.contains("mfa_token") && b["mfa_token"].is_string())
        out.mfa_token = Secret(b["mfa_token"].get<std::string>());
    }
  } else if (std::get<api::TransportError>(e).cause == api::kHttpsRequired) {
    out.error = std::string(kHttpsRequiredError);
  }
  return out;
}

json::Value CmdError::to_json() const {
  json::Value v = json::Value::object();
  v["status"] = status ? json::Value(*status) : json::Value();
  v["detail"] = detail;
  if (conflict) v["conflict"] = *conflict;
  if (error) v["error"] = *error;
  if (mfa_token) v["mfa_token"] = mfa_token->reveal();
  return v;
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> authed(Account& a, http::Method method, std::string path,
                                                                    std::optional<json::Value> body) {
  const auto signed_out_error = [] { return CmdError{.status = 401, .detail = std::string(kSignedOutText)}; };
  auto creds = credentials(a);
  if (!creds) co_return std::unexpected(signed_out_error());
  auto answer = co_await api::call(method, creds->server, std::move(path), creds->token, std::move(body));
  if (answer) co_return std::move(*answer);
  if (answer.error().status() == 401) {
    // A token that changed meanwhile belongs to a newer sign-in: leave it.
    auto now = credentials(a);
    if (now && now->token == creds->token) signed_out(a);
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
boost::asio::awaitable<RelayAccess> fill_server_key(Account& a, RelayAccess access) {
  const std::string server = a.with_inner([](const Inner& in) { return effective_server(in.file.server); });
  auto answer = co_await api::call(http::Method::Get, server, "/v1/proof/challenge", std::nullopt, std::nullopt);
  if (!answer || !answer->is_object() || !answer->contains("server_key") || !(*answer)["server_key"].is_string())
    co_return access;
  const auto key = (*answer)["server_key"].get<std::string>();
  if (!proof::from_hex(key)) co_return access;
  access.server_key = key;
  a.with_inner([&](Inner& in) {
    if (in.file.relay && in.file.relay->key == access.key) {
      in.file.relay->server_key = key;
      in.save();
    }
  });
  co_return access;
}

std::optional<std::string> trimmed_text(const json::Value& v, const char* member) {
  if (!v.is_object() || !v.contains(member) || !v[member].is_string()) return std::nullopt;
  return std::string(text::trim(v[member].get<std::string>()));
}

// Adds the key proof for `purpose`, with the identity of `service`, to `body`
// when one can be made; the request goes without one otherwise (the server
// decides). The body is the caller's: g++ 12 frees a JSON value handed by
// value into a coroutine twice.
boost::asio::awaitable<void> add_proof(Account& a, machine::Service& service, json::Value& body,
                                       std::string_view purpose) {
  if (auto proof = co_await key_proof(a, service, std::string(purpose)))
    body["proof"] = json::to_value(*proof);
}

// A guest device's relay key; a failed call fails with its text.
boost::asio::awaitable<std::expected<json::Value, std::string>> guest_relay_key(
    Account& a, state::AppState& app, const std::string& server, const std::string& public_hex) {
  json::Value body = guest_key_body(public_hex, device_name(app));
  co_await add_proof(a, app.machine, body, quillory_core::connection::kGuestRelayPurpose);
  std::expected<json::Value, api::ApiError> got =
      co_await api::call(http::Method::Post, server, "/v1/relay/guest", std::nullopt, std::move(body));
  if (!got) co_return std::unexpected(got.error().text());
  co_return std::move(*got);
}

// The signed-in device's relay key, after a forced report so that the
// server's record of this device (and its key) is current.
boost::asio::awaitable<std::expected<json::Value, std::string>> account_relay_key(Account& a,
                                                                                  state::AppState& app) {
  std::expected<void, CmdError> reported = co_await report_device(a, app, /*force=*/true);
  if (!reported) co_return std::unexpected(reported.error().detail);
  json::Value body = json::Value::object();
  co_await add_proof(a, app.machine, body, quillory_core::connection::kRelayKeyPurpose);
  std::expected<json::Value, CmdError> got =
      co_await authed(a, http::Method::Post, "/v1/relay/key", std::move(body));
  if (!got) co_return std::unexpected(got.error().detail);
  co_return std::move(*got);
}

}  // namespace

boost::asio::awaitable<std::expected<RelayAccess, std::string>> relay_access(Account& a, state::AppState& app,
                                                                              bool refresh) {
  if (!refresh) {
    std::optional<RelayAccess> remembered = a.with_inner([](const Inner& in) { return in.file.relay; });
    if (remembered) {
      if (!remembered->server_key.empty()) co_return std::move(*remembered);
      co_return co_await fill_server_key(a, std::move(*remembered));
    }
  }

  // The lease (when the service offers one) decides which key this device has.
  auto job = [service = &app.machine] { return machine::public_hex(*service); };
  const std::string public_hex = co_await quillory_base::rt::spawn_blocking(std::move(job));
  const auto [guest, signed_in, server] = a.with_inner([](const Inner& in) {
    return std::tuple(guest_locked(in), in.file.token.has_value(), effective_server(in.file.server));
  });
  if (!guest && !signed_in) co_return std::unexpected(sign_in_text());

  // Not a ?: of two co_awaits: g++ 12 destroys such a result before it is read.
  std::expected<json::Value, std::string> answer;
  if (guest) {
    answer = co_await guest_relay_key(a, app, server, public_hex);
  } else {
    answer = co_await account_relay_key(a, app);
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  auto address = trimmed_text(*answer, "address");
  auto key = trimmed_text(*answer, "key");
  if (!address || address->empty() || !key || key->empty())
    co_return std::unexpected(std::string("the account server gave no relay"));
  RelayAccess access{*address, Secret(std::move(*key)), trimmed_text(*answer, "server_key").value_or("")};

  const bool kept = a.with_inner([&](Inner& in) {
    const bool unchanged = guest ? guest_locked(in) : in.file.token.has_value();
    if (!unchanged) return false;
    in.file.relay = access;
    in.save();
    return true;
  });
  if (!kept) co_return std::unexpected(sign_in_text());
  co_return access;
}

}  // namespace quillory::account
