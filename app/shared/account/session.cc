#include "app/shared/account/session.h"

#include <utility>

#include "app/shared/account/devices.h"
#include "app/shared/account/guest_agent.h"
#include "app/shared/account/host_keys.h"
#include "app/shared/account/report.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/state/app_file.h"
#include "app/shared/state/state.h"
#include "base/log/log.h"
#include "base/net/http.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::account {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

void emit(const Hooks& hooks, std::string_view name, std::string payload_json) {
  if (hooks.emit) hooks.emit(name, std::move(payload_json));
}

void emit_status(Account& a, const Hooks& hooks) { emit(hooks, "account", json::write(status(a))); }

void run(const std::function<void()>& hook) {
  if (hook) hook();
}

bool guest_locked(const Inner& in) { return in.file.guest && !in.file.token; }

// Changes the settings under the configuration lock and writes a copy to
// config.json, one whole save at a time (AppState::save_mu). The write
// error's text, or nothing; memory keeps the change either way.
template <class Edit>
std::expected<void, std::string> save_setting(state::AppState& app, Edit edit) {
  std::lock_guard saving(app.save_mu);
  quillory_core::config::Config copy;
  {
    std::lock_guard lock(app.config_mu);
    edit(app.config);
    copy = app.config;
  }
  if (auto saved = copy.save(state::app_file("config.json")); !saved) return std::unexpected(saved.error().message());
  return {};
}

// What a session held beside its token and user: a sign-in and a sign-out
// both start over without it.
void forget_session_state(Inner& in) {
  in.file.device_id.reset();
  in.file.relay.reset();
  in.file.vault_key.reset();
  in.file.allow_agent = false;
  in.file.allow_shell = false;
  in.file.guest = false;
  in.device.reset();
  in.last_report.reset();
}

}  // namespace

std::optional<DeviceRecord> read_device_record(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  DeviceRecord r;
  const auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto bool_member = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  r.id = text_member("id");
  r.name = text_member("name");
  r.allow_agent = bool_member("allow_agent");
  r.allow_shell = bool_member("allow_shell");
  return r;
}

boost::asio::awaitable<std::expected<Status, CmdError>> signed_in(Account& a, state::AppState& app,
                                                                  std::string server, json::Value answer) {
  // The answer's session token and user.
  if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string())
    co_return std::unexpected(CmdError::local(std::string(kNoSessionToken)));
  Secret token(answer["token"].get<std::string>());
  std::optional<User> user;
  if (answer.contains("user")) {
    if (auto read = json::from_value<User>(answer["user"])) user = std::move(*read);
  }

  // The new session replaces the whole old one.
  std::optional<quillory_base::rt::Task<void>> old_link = a.with_inner([&](Inner& in) {
    auto link = std::exchange(in.link_task, std::nullopt);
    in.file.server = std::move(server);
    in.file.token = std::move(token);
    in.file.user = std::move(user);
    in.file.alert_seen.reset();
    forget_session_state(in);
    in.save();
    return link;
  });
  old_link.reset();  // cancelled
  logger()->info("account: signed in");

  // Register this device; a refusal has already ended the session.
  auto reported = co_await report_device(a, app, /*force=*/true);
  if (!reported) {
    if (reported.error().status == 401) co_return std::unexpected(std::move(reported.error()));
    logger()->info("account: cannot register this device yet (error: {})", reported.error().detail);
  }

  const Hooks hooks = a.hooks();
  run(hooks.start_link);
  emit_status(a, hooks);
  co_return status(a);
}

void clear_session(Account& a) {
  const Hooks hooks = a.hooks();

  // The device keys the account listed.
  host_keys::clear(a);

  // The saved peer passwords, only while the vault holds a sealed copy.
  const bool vault_key_cached = a.with_inner([](const Inner& in) { return in.file.vault_key.has_value(); });
  if (vault_key_cached) run(hooks.clear_peer_passwords);

  // Guest AI agents off on the account server, not waited for.
  if (account::allow_agent(a)) {
    if (auto guest = guest_agent::credentials(a)) guest_agent::turn_off_later(a, std::move(*guest));
  }

  // The session itself, its links, agent commands and device record, in one step.
  std::optional<quillory_base::rt::Task<void>> old_link = a.with_inner([&](Inner& in) {
    auto link = std::exchange(in.link_task, std::nullopt);
    in.file.token.reset();
    in.file.user.reset();
    forget_session_state(in);
    run(hooks.clear_session_links);
    run(hooks.hide_badge);
    run(hooks.stop_agent_commands);
    in.guest_agent.reset();
    in.link = LinkState::Offline;
    in.save();
    return link;
  });
  old_link.reset();  // cancelled

  // What the session ran: tunnels and port forwards.
  run(hooks.clear_tunnels);
  run(hooks.clear_forwards);
  emit(hooks, "forwards-changed", "null");

  emit_status(a, hooks);
  run(hooks.go_offline);
}

void device_changed(Account& a, state::AppState& app, const json::Value& record) {
  auto r = read_device_record(record);
  if (!r) return;
  const Hooks hooks = a.hooks();
  const bool resend = a.with_inner([&](Inner& in) {
    if (r->id && in.file.device_id != r->id) {
      in.file.device_id = r->id;
      in.save();
    }
    // The server may withdraw a consent, never grant one: it learns the local word again.
    const bool contradicted = (r->allow_agent && !in.file.allow_agent) || (r->allow_shell && !in.file.allow_shell);
    if (!r->allow_agent && in.file.allow_agent) {
      logger()->info("account: AI agent control was turned off from another session");
      in.file.allow_agent = false;
      run(hooks.hide_badge);
      run(hooks.stop_agent_commands);
      in.save();
    }
    if (!r->allow_shell && in.file.allow_shell) {
      logger()->info("account: AI agent commands were turned off from another session");
      in.file.allow_shell = false;
      run(hooks.stop_agent_commands);
      in.save();
    }
    in.device = record;
    return contradicted;
  });
  if (r->name) adopt_server_name(a, app, *r->name);
  emit_status(a, hooks);
  if (resend && credentials(a)) report_device_later(a, /*force=*/true);
}

void adopt_server_name(Account& a, state::AppState& app, std::string_view name) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty() || trimmed == device_name(app)) return;
  auto saved = save_setting(app, [&](quillory_core::config::Config& c) { c.device_name = trimmed; });
  if (!saved) logger()->warn("account: cannot save the device name (error: {})", saved.error());
  logger()->info("account: the device name comes from the account (name: {})", trimmed);
  emit(a.hooks(), "device-name", json::write(trimmed));
}

boost::asio::awaitable<void> rename_later(Account& a, state::AppState& app) {
  const auto device_id = a.with_inner([](const Inner& in) { return in.file.device_id; });
  if (!device_id) {
    (void)co_await report_device(a, app, /*force=*/true);
    co_return;
  }
  json::Value body = json::Value::object();
  body["name"] = device_name(app);
  auto answer = co_await authed(a, http::Method::Patch, devices::path(*device_id), std::move(body));
  if (!answer) {
    logger()->info("account: cannot rename this device (error: {})", answer.error().detail);
    co_return;
  }
  device_changed(a, app, answer_device(*answer));
}

boost::asio::awaitable<std::expected<Status, CmdError>> set_consent(Account& a, state::AppState& app,
                                                                    std::string key, bool allow) {
  const Hooks hooks = a.hooks();
  struct Changed {
    std::optional<std::string> device_id;
    bool guest_only = false;
  };
  // The switch goes first here, so that turning it off holds also when the
  // server cannot be told.
  auto changed = a.with_inner([&](Inner& in) -> std::optional<Changed> {
    if (!in.file.token && !in.file.guest) return std::nullopt;
    (key == "allow_agent" ? in.file.allow_agent : in.file.allow_shell) = allow;
    if (!in.file.allow_agent) run(hooks.hide_badge);
    if (!in.file.allow_agent || !in.file.allow_shell) run(hooks.stop_agent_commands);
    in.save();
    return Changed{in.file.device_id, guest_locked(in)};
  });
  if (!changed) co_return std::unexpected(CmdError{.status = 401, .detail = std::string(kSignedOutText)});
  logger()->info("account: AI agent consent changed (key: {}, allow: {}, guest: {})", key, allow,
                 changed->guest_only);
  emit_status(a, hooks);

  // Guest mode: the link follows the agent switch, the guest setting goes to the server.
  if (changed->guest_only) {
    if (account::allow_agent(a)) {
      if (!a.with_inner([](const Inner& in) { return in.link_task.has_value(); })) run(hooks.start_link);
    } else {
      run(hooks.stop_link);
    }
    auto reporting = guest_agent::report(a);
    if (auto sent = co_await std::move(reporting); !sent)
      logger()->info("account: cannot send the guest AI agent setting yet (error: {})", sent.error().detail);
    co_return status(a);
  }

  // Signed in: the device's record, or a whole report before it has one.
  std::expected<void, CmdError> told;
  if (changed->device_id) {
    json::Value body = json::Value::object();
    body[key] = allow;
    auto answer =
        co_await authed(a, http::Method::Patch, devices::path(*changed->device_id), std::move(body));
    if (answer) {
      device_changed(a, app, answer_device(*answer));
    } else {
      told = std::unexpected(std::move(answer.error()));
    }
  } else {
    told = co_await report_device(a, app, /*force=*/true);
  }
  if (!told) {
    logger()->info("account: cannot send the AI agent setting yet (error: {})", told.error().detail);
    if (told.error().status == 401) co_return std::unexpected(std::move(told.error()));
  }
  co_return status(a);
}

namespace {

boost::asio::awaitable<void> open_vault(
    std::function<boost::asio::awaitable<std::expected<void, CmdError>>(Secret, bool)> unlock, Secret password) {
  auto opened = co_await unlock(std::move(password), /*after_sign_in=*/true);
  if (!opened) logger()->info("account: the password vault did not open (error: {})", opened.error().detail);
}

}  // namespace

void emit_status(Account& a) { emit_status(a, a.hooks()); }

void open_vault_later(Account& a, Secret password) {
  auto unlock = a.hooks().vault_unlock;
  if (!unlock) return;
  // Not a coroutine itself: the task's frame owns the arguments.
  a.start_background("account-vault", [unlock = std::move(unlock), password = std::move(password)](AppHandle) {
    return open_vault(unlock, password);
  });
}

void apply_guest_preset(state::AppState& app) {
  const auto preset = quillory_base::sys::env(kGuestPasswordEnv);
  std::string current;
  {
    std::lock_guard lock(app.config_mu);
    current = app.config.connect_password;
  }
  if (!preset || !text::is_valid_utf8(*preset) || text::trim(*preset).empty() || !text::trim(current).empty()) return;
  auto checked = check_default_password(*preset);
  if (!checked) {
    logger()->warn("account: QUILLORY_GUEST_PASSWORD is too short (8 characters or more), not used");
    return;
  }
  if (auto set = set_default_password(app, std::move(*checked)); !set) {
    logger()->warn("account: cannot save the guest default password (error: {})", set.error());
  } else {
    logger()->info("account: guest default password set from the environment");
  }
}

std::expected<void, std::string> set_default_password(state::AppState& app, std::string password) {
  return save_setting(app, [&](quillory_core::config::Config& c) { c.connect_password = std::move(password); });
}

std::expected<std::string, std::string> check_default_password(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty() || text::count_scalars(trimmed) >= kMinDefaultPasswordChars) return std::string(trimmed);
  return std::unexpected(std::string(i18n::t(kDefaultPasswordShortKey)));
}

}  // namespace quillory::account
