#include "app/host/session_links/session_links.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "app/shared/account/share.h"
#include "base/log/log.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "core/fsutil.h"
#include "core/service/auth.h"

namespace quillory::session_links {

namespace svc_auth = quillory_core::service::auth;

namespace {

constexpr const char kLogTarget[] = "quillory::session_links";
quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

struct FileData {
  std::vector<Entry> links;
};
constexpr auto json_shape(json::Tag<FileData>) { return json::record("FileData", json::def("links", &FileData::links)); }

bool digest_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

LinkView view(const Entry& e) {
  std::optional<std::string> url;
  if (e.secret) url = e.url + "#" + *e.secret;
  return LinkView{.id = e.id, .url = std::move(url), .expires_at = e.expires_at, .created_at = e.created_at,
                  .ask = e.ask};
}

bool valid_id(std::string_view id) { return account::share::valid_link_id(id); }

std::string digest(std::string_view text) { return svc_auth::pake_secret(quillory_core::v6::SecretKind::Link, text); }

std::string new_secret() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_URLSAFE_NO_PADDING)> text{};
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(text.data());
}

// ---- Store ----

Store::Store(std::filesystem::path path, rt::Clock& clock) : path_(std::move(path)), clock_(clock) {}

std::uint64_t Store::now_ms() const {
  const auto since = clock_.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void Store::load() {
  if (!entries_) {
    entries_.emplace();
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto data = json::read<FileData>(text)) *entries_ = std::move(data->links);
    }
  }
}

bool Store::load_and_prune() {
  load();
  const std::uint64_t now = now_ms();
  const auto before = entries_->size();
  std::erase_if(*entries_, [now](const Entry& e) { return !e.claimed && now >= e.expires_at; });
  return entries_->size() != before;
}

void Store::save() {
  FileData data{.links = *entries_};
  auto written = quillory_core::fsutil::write_private_atomic(path_, json::write_pretty(data));
  if (!written) logger()->warn("session links: cannot write the file error={}", written.error().message());
}

void Store::add(Entry entry) {
  std::lock_guard lock(mu_);
  load_and_prune();
  entries_->push_back(std::move(entry));
  save();
}

std::vector<LinkView> Store::list() {
  std::lock_guard lock(mu_);
  const bool pruned = load_and_prune();
  std::vector<LinkView> out;
  out.reserve(entries_->size());
  for (const auto& e : *entries_) out.push_back(view(e));
  std::stable_sort(out.begin(), out.end(),
                   [](const LinkView& a, const LinkView& b) { return a.created_at > b.created_at; });
  if (pruned) save();
  return out;
}

bool Store::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  const bool pruned = load_and_prune();
  const auto removed = std::erase_if(*entries_, [id](const Entry& e) { return e.id == id; });
  if (pruned || removed > 0) save();
  return removed > 0;
}

bool Store::clear() {
  std::lock_guard lock(mu_);
  load();
  const bool held_before = !entries_->empty();
  load_and_prune();
  const bool left = !entries_->empty();
  entries_->clear();
  if (held_before) save();
  return left;
}

std::optional<Store::Claim> Store::claim(std::string_view secret) {
  std::lock_guard lock(mu_);
  const bool pruned = load_and_prune();
  std::optional<Claim> out;
  if (!secret.empty()) {
    const std::string d = digest(secret);
    const std::uint64_t now = now_ms();
    for (auto& e : *entries_) {
      if (!digest_eq(e.digest, d)) continue;
      if (!e.claimed && now < e.expires_at) {
        e.claimed = true;
        out = Claim{.id = e.id, .ask = e.ask};
      }
      break;
    }
  }
  if (pruned) save();
  return out;
}

std::optional<std::pair<Store::Claim, std::string>> Store::claim_by_id(std::string_view id) {
  std::lock_guard lock(mu_);
  const bool pruned = load_and_prune();
  std::optional<std::pair<Claim, std::string>> out;
  if (!id.empty()) {
    const std::uint64_t now = now_ms();
    for (auto& e : *entries_) {
      if (e.id != id) continue;
      if (!e.claimed && now < e.expires_at) {
        e.claimed = true;
        out.emplace(Claim{.id = e.id, .ask = e.ask}, e.digest);
      }
      break;
    }
  }
  if (pruned) save();
  return out;
}

bool Store::release(std::string_view id, bool used) {
  std::lock_guard lock(mu_);
  const bool pruned = load_and_prune();
  bool spent = false;
  if (used) {
    spent = std::erase_if(*entries_, [id](const Entry& e) { return e.id == id; }) > 0;
  } else {
    auto it = std::find_if(entries_->begin(), entries_->end(), [id](const Entry& e) { return e.id == id; });
    if (it != entries_->end()) it->claimed = false;
  }
  if (pruned || spent) save();
  return spent;
}

// ---- the commands ----

asio::awaitable<std::expected<LinkView, std::string>> create(auth::HostEnv& env, std::uint64_t expires_in, bool ask) {
  const std::uint64_t lifetime = std::clamp(expires_in, kMinLifetimeSecs, kMaxLifetimeSecs);
  json::Value body = json::Value::object();
  body["expires_in"] = lifetime;
  auto answer = co_await env.host_call(http::Method::Post, "/v1/links", std::optional<json::Value>(std::move(body)));
  if (!answer) co_return std::unexpected(answer.error());
  std::string id;
  std::string url;
  if (answer->is_object()) {
    if (auto link = answer->find("link"); link != answer->end() && link->is_object()) {
      if (auto v = link->find("id"); v != link->end() && v->is_string()) id = v->get<std::string>();
    }
    if (auto v = answer->find("url"); v != answer->end() && v->is_string()) url = v->get<std::string>();
  }
  if (!valid_id(id) || !(url.starts_with("https://") || url.starts_with("http://")))
    co_return std::unexpected(std::string(kNoLink));
  Store& store = env.links();
  std::string secret = new_secret();
  const std::uint64_t now = store.now_ms();
  Entry entry{.id = id, .digest = digest(secret), .expires_at = now + lifetime * 1000, .created_at = now, .ask = ask,
              .url = url, .secret = std::move(secret), .claimed = false};
  LinkView shown = view(entry);
  store.add(std::move(entry));
  env.emit_session_links();
  co_return shown;
}

std::vector<LinkView> list(auth::HostEnv& env) { return env.links().list(); }

asio::awaitable<void> revoke(auth::HostEnv& env, std::string id) {
  if (env.links().remove(id)) env.emit_session_links();
  if (!valid_id(id)) co_return;
  auto answer = co_await env.host_call(http::Method::Delete, "/v1/links/" + id, std::nullopt);
  if (!answer) logger()->warn("session links: the server did not revoke the link error={}", answer.error());
}

void clear(auth::HostEnv& env) {
  if (env.links().clear()) env.emit_session_links();
}

// ---- admission ----

std::optional<Claim> claim(auth::HostEnv& env, std::string_view secret) { return env.links().claim(secret); }

std::optional<std::pair<Claim, std::string>> claim_by_id(auth::HostEnv& env, std::string_view id) {
  return env.links().claim_by_id(id);
}

namespace {

asio::awaitable<void> send_spend_notice(auth::HostEnv& env, std::string id) {
  auto answer = co_await env.host_call(http::Method::Post, "/v1/links/" + id + "/used",
                                       std::optional<json::Value>(json::Value::object()));
  if (!answer) logger()->warn("session links: the server did not mark the link used error={}", answer.error());
}

}  // namespace

void release(auth::HostEnv& env, std::string_view id, bool used) {
  if (!env.links().release(id, used)) return;
  env.emit_session_links();
  // The id goes into the request path: only a well-formed one (an entry read
  // back from a damaged file may hold anything).
  if (!valid_id(id)) return;
  // Detached: the notice outlives the session that spent the link and the
  // host's going offline; `env` outlives the runtime's tasks, whose end is
  // the only longer owner.
  rt::spawn(env.executor(), send_spend_notice(env, std::string(id)), "link-spend-notice").detach();
}

ClaimGuard::~ClaimGuard() {
  withdraw_prompt();
  if (!settled_) settle(false);
}

void ClaimGuard::withdraw_prompt() {
  if (!prompt_) return;
  state::AppState& st = env_->state();
  auto sender = state::take_entry(st.approvals_mu, st.approvals, *prompt_);
  prompt_.reset();
}

void ClaimGuard::settle(bool used) {
  settled_ = true;
  release(*env_, id_, used);
}

asio::awaitable<auth::AdmitResult> admit(auth::HostEnv& env, quillory_core::service::Transport& t, std::string peer,
                                         Claim claim) {
  if (!claim.ask) {
    release(env, claim.id, true);
    co_return auth::AdmitResult{.allowed = true, .view_only = false};
  }
  ClaimGuard guard(env, claim.id);
  state::AppState& st = env.state();
  const std::uint64_t id = state::take_id(st.next_approval_id);
  auto [tx, rx] = rt::Oneshot<state::AuthDecision>::make();
  {
    std::lock_guard lock(st.approvals_mu);
    st.approvals.insert_or_assign(id, std::move(tx));
  }
  guard.set_prompt(id);
  env.emit_session(events::SessionEvent{.kind = "request", .peer = peer, .sid = 0, .detail = "link"});
  std::optional<auth::WindowSlot> slot = env.open_approval_window(id, peer, "link", nullptr);

  rt::Clock& clock = env.clock();
  const auto deadline = clock.now() + kApprovalWait;
  std::optional<state::AuthDecision> answer;
  for (;;) {
    auth::PromptPass pass = co_await auth::wait_prompt_pass(clock, rx, deadline, t);
    if (pass.decision) {
      if (*pass.decision) answer = **pass.decision;
      break;
    }
    if (clock.now() >= deadline) break;
    if (pass.message && std::holds_alternative<svc_auth::Closed>(*pass.message)) break;
  }
  guard.withdraw_prompt();
  guard.settle(answer.has_value());
  if (!answer) co_return auth::AdmitResult{};
  co_return auth::AdmitResult{.allowed = answer->allowed, .view_only = answer->allowed && answer->view_only};
}

}  // namespace quillory::session_links
