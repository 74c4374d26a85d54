#include "app/shared/account/machine_access.h"

#include <optional>

#include "app/shared/account/proof.h"
#include "app/shared/account/report.h"
#include "app/shared/machine/machine.h"
#include "app/shared/machine/service.h"
#include "app/shared/state/state.h"
#include "base/compiler_bugs.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "core/connection/key_proof.h"
#include "desktop_helper/unix/client.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::account {

namespace client = quillory_desktop_helper::unix::client;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

// The machine identity's secret, taking the service's lease when it offers one.
boost::asio::awaitable<quillory_core::crypto::SecretBytes<32>> machine_secret(machine::Service& service) {
  co_return co_await rt::spawn_blocking([service = &service] { return machine::secret(*service); });
}

// A key proof of the machine identity for the enrolment, to the server in effect.
boost::asio::awaitable<std::optional<Proof>> machine_proof(Account& a, machine::Service& service) {
  const std::string server = a.with_inner([](const Inner& in) { return effective_server(in.file.server); });
  auto secret = co_await machine_secret(service);
  co_return co_await proof::make(server, std::string(quillory_core::connection::kKvmPurpose), std::move(secret));
}

// The machine token of the answer to POST /v1/machines, taken as it is.
std::optional<Secret> machine_token(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto token = answer.find("token");
  if (token == answer.end() || !token->is_string()) return std::nullopt;
  return Secret(token->get<std::string>());
}

json::Value short_status() {
  return json::Value{{"available", false}, {"service", false}, {"macService", "unsupported"}};
}

// Whether this app holds the service's identity and that identity is `public_key`.
bool uses_machine_identity(machine::Service& service, const std::string& public_key) {
  return service.held() && machine::public_hex(service) == public_key;
}

}  // namespace

namespace internal {

CmdError service_refused(const quillory_desktop_helper::unix::IoError& error) {
  return CmdError::local(std::string(kServiceRefused) + error.message());
}

CmdError service_call_failed(const std::exception& e) {
  return CmdError::local(std::string(kServiceCallFailed) + e.what());
}

}  // namespace internal

boost::asio::awaitable<std::expected<void, CmdError>> enroll_machine(Account& a, state::AppState& app, bool host) {
  // Only a signed-in account enrols.
  if (is_guest(a) || !credentials(a)) co_return std::unexpected(CmdError::local(std::string(kSignInFirst)));

  // The service's identity, under its lease, is what the account will know.
  const bool held = co_await rt::spawn_blocking([service = &app.machine] {
    (void)machine::secret(*service);
    return service->held();
  });
  if (!held) co_return std::unexpected(CmdError::local(std::string(kRestartForIdentity)));

  // The account's record of this device, current before the token is asked.
  std::expected<void, CmdError> reported = co_await report_device(a, app, /*force=*/true);
  if (!reported) co_return std::unexpected(reported.error());

  // The machine token, for a proof of the machine identity.
  auto proof = co_await machine_proof(a, app.machine);
  if (!proof) co_return std::unexpected(CmdError::local(std::string(kNoMachineProof)));
  json::Value body = json::Value::object();
  body["proof"] = json::to_value(*proof);
  auto answer = co_await authed(a, http::Method::Post, std::string(kMachinesPath), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto token = machine_token(*answer);
  if (!token) co_return std::unexpected(CmdError::local(std::string(kNoMachineToken)));

  // The enrolment goes to the service.
  std::string server = a.with_inner([](const Inner& in) { return effective_server(in.file.server); });
  std::string user = a.with_inner([](const Inner& in) { return in.file.user ? in.file.user->email : std::string(); });
  auto hand_over = [server = std::move(server), token = std::move(*token), user = std::move(user), host] {
    return client::enroll(server, token.reveal(), user, host);
  };
  co_return co_await service_call(std::move(hand_over));
}

boost::asio::awaitable<std::expected<void, CmdError>> end_machine(Account& a, state::AppState&) {
  if (credentials(a)) {
    auto ended = co_await authed(a, http::Method::Delete, std::string(kCurrentMachinePath), std::nullopt);
    if (!ended) logger()->warn("account: cannot end the machine token (error: {})", ended.error().detail);
  }
  auto unenrol = [] { return client::unenroll(); };
  co_return co_await service_call(std::move(unenrol));
}

boost::asio::awaitable<json::Value> machine_access_status(state::AppState& app) {
  if (!client::available()) co_return short_status();
  struct Read {
    std::expected<client::MachineInfo, quillory_desktop_helper::unix::IoError> info;
    bool uses_identity = false;
  };
  std::optional<Read> read;
  try {
    read = co_await rt::spawn_blocking([service = &app.machine] {
      Read r{client::machine_info()};
      if (r.info) r.uses_identity = uses_machine_identity(*service, r.info->public_key);
      return r;
    });
  } catch (const std::exception&) {
    co_return short_status();
  }
  if (!read->info) co_return short_status();
  const client::MachineInfo& info = *read->info;
  co_return json::Value{{"available", true},
                        {"service", true},
                        {"enrolled", info.enrolled && info.host},
                        {"tunnels", info.tunnels},
                        {"user", info.user ? json::Value(*info.user) : json::Value(nullptr)},
                        {"hosting", info.hosting},
                        {"machineIdentity", read->uses_identity},
                        {"macService", "unsupported"}};
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> set_machine_access(Account& a, state::AppState& app,
                                                                                bool on) {
  if (!client::available()) co_return std::unexpected(CmdError::local(std::string(kServiceMissing)));

  // An enrolment that carries tunnels stays; only its host switch moves.
  auto read_info = [] { return client::machine_info(); };
  auto info = co_await service_call(std::move(read_info));
  const bool kept = info && info->enrolled && info->tunnels != 0;

  if (kept) {
    auto switch_host = [on] { return client::set_host(on); };
    auto switched = co_await service_call(std::move(switch_host));
    if (!switched) co_return std::unexpected(std::move(switched.error()));
    logger()->info(on ? "account: access before sign-in is on"
                      : "account: access before sign-in is off; the service keeps the tunnels");
  } else {
    // Not a ?: of two co_awaits: g++ 12 destroys such a result before it is read.
    std::expected<void, CmdError> changed;
    if (on) {
      changed = co_await enroll_machine(a, app, /*host=*/true);
    } else {
      changed = co_await end_machine(a, app);
    }
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    logger()->info(on ? "account: access before sign-in is on" : "account: access before sign-in is off");
  }
  co_return co_await machine_access_status(app);
}

}  // namespace quillory::account
QUILLORY_GCC12_COROUTINE_FRAMES_END
