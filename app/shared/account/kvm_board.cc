// The board client of kvm.h: sign-in with the key pin, status objects and
// script runs over the board's web API.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/shared/account/kvm.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::account::kvm {

namespace fsutil = quillory_core::fsutil;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::kvm"); }

using Answer = std::expected<json::Value, CmdError>;

json::Value load_known(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::Value::object();
  std::stringstream whole;
  whole << in.rdbuf();
  auto parsed = json::parse(whole.str());
  if (!parsed || !parsed->is_object()) return json::Value::object();
  return *parsed;
}

// A look at the key a board shows, for the user to compare with its pin: a
// GET of "/" without credentials, its answer not read beyond the head.
constexpr std::chrono::seconds kShownKeyTimeout = kBoardConnectTimeout;

boost::asio::awaitable<std::optional<http::KeyHash>> shown_key(const std::string& base) {
  http::Client client({.tls = http::Tls::AcceptAnyCertificate,
                       .connect_timeout = kBoardConnectTimeout,
                       .max_body = 0,
                       .keep_status_without_body = true});
  if (client.setup_error()) co_return std::nullopt;
  auto asking = client.send({.url = base + "/", .timeout = kShownKeyTimeout});
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::nullopt;
  co_return answer->server_key;
}

// The refusal of a board whose key is not its pin, with both keys for the
// user to compare.
CmdError certificate_changed(const std::string& host, const http::KeyHash& pinned,
                             const std::optional<http::KeyHash>& shown) {
  CmdError e = fail(fmt::format("The KVM at {} shows another certificate than before.", host));
  e.error = kCertificateChanged;
  e.conflict = json::Value{{"host", host}, {"pinned", hex(pinned)}, {"shown", shown ? json::Value(hex(*shown)) : json::Value()}};
  return e;
}

http::Client board_client(std::optional<http::KeyHash> pin) {
  http::ClientOptions options{.connect_timeout = kBoardConnectTimeout};
  if (pin) {
    options.tls = http::Tls::PinnedKey;
    options.pinned_key = *pin;
  } else {
    // A first contact: the board's self-signed certificate cannot be checked
    // against anything yet; its key is pinned once the board accepts the login.
    options.tls = http::Tls::AcceptAnyCertificate;
  }
  return http::Client(options);
}

// `code` is the integer 0 (not 0.0, not "0").
bool code_ok(const json::Value& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("code");
  return it != answer.end() && it->is_number_integer() && *it == 0;
}

// answer[outer][inner] when answer and answer[outer] are objects; else null.
json::Value member(const json::Value& answer, const char* outer, const char* inner = nullptr) {
  if (!answer.is_object()) return json::Value();
  auto it = answer.find(outer);
  if (it == answer.end()) return json::Value();
  if (inner == nullptr) return *it;
  if (!it->is_object()) return json::Value();
  auto in = it->find(inner);
  return in == it->end() ? json::Value() : *in;
}

}  // namespace

std::optional<http::KeyHash> known_kvm(const std::filesystem::path& file, std::string_view host) {
  const json::Value known = load_known(file);
  auto it = known.find(std::string(host));
  if (it == known.end() || !it->is_string()) return std::nullopt;
  http::KeyHash key{};
  if (!text::hex_decode_into(it->get<std::string>(), key)) return std::nullopt;
  return key;
}

void KnownKvms::remember(const std::filesystem::path& file, std::string_view host, const http::KeyHash& key) {
  std::lock_guard lock(mu_);
  json::Value known = load_known(file);
  known[std::string(host)] = hex(key);
  if (auto saved = fsutil::write_private_atomic(file, known.dump(2)); !saved)
    logger()->warn("kvm: cannot save the board's key (path: {}, error: {})", file.string(), saved.error().message());
}

std::expected<void, CmdError> KnownKvms::forget(const std::filesystem::path& file, std::string_view host,
                                                const http::KeyHash& key) {
  std::lock_guard lock(mu_);
  json::Value known = load_known(file);
  auto it = known.find(std::string(host));
  if (it == known.end()) return {};
  if (!it->is_string() || it->get_ref<const std::string&>() != hex(key))
    return std::unexpected(
        fail(fmt::format("Quillory remembers another certificate for {} now. Nothing was forgotten.", host)));
  known.erase(it);
  if (auto saved = fsutil::write_private_atomic(file, known.dump(2)); !saved)
    return std::unexpected(fail(fmt::format("{}: {}", file.string(), saved.error().message())));
  logger()->info("kvm: forgot the board's certificate (host: {})", host);
  return {};
}

std::string upload_body(std::string_view boundary, std::string_view name, std::string_view script) {
  std::string body;
  body.reserve(script.size() + 256);
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  body += name;
  body += "\"\r\nContent-Type: application/x-sh\r\n\r\n";
  body += script;
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

http::Header NanoKvm::authorization() const { return {"Authorization", "Bearer " + token_.reveal(), true}; }

boost::asio::awaitable<std::expected<http::Response, http::TransportError>> NanoKvm::send(
    http::Method method, std::string path, std::optional<json::Value> body) const {
  http::Request request{.method = method, .url = base_ + path, .headers = {authorization()},
                        .timeout = kBoardRequestTimeout};
  if (body) {
    request.body = body->dump();
    request.content_type = "application/json";
  }
  co_return co_await client_.send(std::move(request));
}

boost::asio::awaitable<std::expected<NanoKvm, CmdError>> NanoKvm::sign_in(std::string host, std::string user,
                                                                         Secret password,
                                                                         std::filesystem::path known_kvms,
                                                                         std::shared_ptr<KnownKvms> pins) {
  if (const auto& broken = api::client().setup_error())
    co_return std::unexpected(CmdError::from(api::ApiError(api::TransportError{*broken})));
  const auto pin = known_kvm(known_kvms, host);
  http::Client client = board_client(pin);
  if (const auto& broken = client.setup_error()) co_return std::unexpected(fail(*broken));
  const std::string base = "https://" + host;

  // nlohmann objects keep their keys sorted: {"password", "username"}.
  http::Request request{.method = http::Method::Post,
                        .url = base + "/api/auth/login",
                        .body = json::Value{{"password", password.reveal()}, {"username", user}}.dump(),
                        .content_type = "application/json",
                        .timeout = kBoardRequestTimeout};
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) {
    if (pin && answer.error().text == http::kNotPinnedKey) {
      auto looking = shown_key(base);
      const auto shown = co_await std::move(looking);
      co_return std::unexpected(certificate_changed(host, *pin, shown));
    }
    co_return std::unexpected(fail(fmt::format("The KVM at {} does not answer ({}).", host, answer.error().text)));
  }
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return std::unexpected(fail(fmt::format("{} is not a NanoKVM.", host)));
  const json::Value token = member(*parsed, "data", "token");
  if (!token.is_string() || !code_ok(*parsed))
    co_return std::unexpected(fail("The NanoKVM refused the user name or the password."));
  if (!answer->server_key) co_return std::unexpected(fail(fmt::format("{} is not a NanoKVM.", host)));
  if (!pin) pins->remember(known_kvms, host, *answer->server_key);
  co_return NanoKvm(base, Secret(token.get<std::string>()), board_client(*answer->server_key));
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> NanoKvm::get(std::string path) const {
  auto asking = send(http::Method::Get, std::move(path), std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(fail(answer.error().text));
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return std::unexpected(fail(parsed.error().to_string()));
  co_return member(*parsed, "data");
}

boost::asio::awaitable<std::expected<std::string, CmdError>> NanoKvm::run_script(std::string name,
                                                                                std::string script) const {
  // Upload: a refusal ends the run before anything else is sent.
  const std::string boundary = "quillory" + std::to_string(fsutil::random_u64());
  http::Request upload{.method = http::Method::Post, .url = base_ + "/api/vm/script/upload",
                       .headers = {authorization()}, .body = upload_body(boundary, name, script),
                       .content_type = "multipart/form-data; boundary=" + boundary,
                       .timeout = kBoardRequestTimeout};
  auto uploading = client_.send(std::move(upload));
  auto uploaded = co_await std::move(uploading);
  if (!uploaded)
    co_return std::unexpected(fail(fmt::format("The upload to the KVM failed ({}).", uploaded.error().text)));
  auto accepted = json::parse(uploaded->body);
  if (!accepted) co_return std::unexpected(fail(accepted.error().to_string()));
  if (!code_ok(*accepted)) {
    const json::Value msg = member(*accepted, "msg");
    co_return std::unexpected(
        fail("The KVM refused the script: " + (msg.is_string() ? msg.get<std::string>() : "no reason")));
  }

  // Run, then delete whatever the run's outcome was.
  auto running = send(http::Method::Post, "/api/vm/script/run", json::Value{{"name", name}, {"type", "foreground"}});
  auto ran = co_await std::move(running);
  auto deleting = send(http::Method::Delete, "/api/vm/script", json::Value{{"name", name}});
  (void)co_await std::move(deleting);

  if (!ran) co_return std::unexpected(fail(fmt::format("The script did not run on the KVM ({}).", ran.error().text)));
  auto parsed = json::parse(ran->body);
  if (!parsed) co_return std::unexpected(fail(parsed.error().to_string()));
  const json::Value log = member(*parsed, "data", "log");
  if (!log.is_string()) co_return std::unexpected(fail("The script failed on the KVM."));
  co_return log.get<std::string>();
}

}  // namespace quillory::account::kvm
