#include "app/shared/account/audit.h"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "app/shared/account/account.h"
#include "app/shared/state/app_file.h"
#include "base/log/log.h"
#include "base/rt/recv_within.h"
#include "base/rt/sync.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::account::audit {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::audit"); }

constexpr std::string_view kFileName = "audit_queue.json";

rt::Clock& clock(Account& a) {
  if (auto app = a.attached()) return *app->clock;
  return rt::system_clock();
}

bool known_kind(std::string_view kind) { return std::ranges::find(kKinds, kind) != std::end(kKinds); }

std::string new_id() {
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return text::hex_encode(bytes);
}

std::string utc_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const auto frac = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Keys through cut_bytes, texts too; on a clash after cutting the later key
// (in key order) wins, as the object is walked in that order.
json::Value cut_detail(const json::Value& detail) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : detail.items()) {
    out[cut_bytes(key, kDetailKeyBytes)] =
        value.is_string() ? json::Value(cut_bytes(value.get_ref<const std::string&>(), kDetailTextBytes)) : value;
  }
  return out;
}

std::optional<std::string> account_user(Account& a) { return user_id(a); }

// The next back-off after a failed flush.
rt::Clock::duration next_backoff(rt::Clock::duration backoff) {
  if (backoff < std::chrono::seconds(15)) return kFirstBackoff;
  return std::min<rt::Clock::duration>(backoff * 2, kMaxBackoff);
}

}  // namespace

struct Queue::Inside {
  // Reads the file once per queue (with it locked): its entries come
  // before those already in memory; the bound is not applied here.
  static void load(Queue& q) {
    if (q.loaded_) return;
    q.loaded_ = true;
    const auto path = state::app_file(std::string(kFileName));
    if (path.parent_path() == ".") return;  // no configuration directory: memory only
    q.path_ = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto read = read_entries(content);
    if (!read) {
      q.unreadable_on_disk_ = true;
      return;
    }
    read->insert(read->end(), std::make_move_iterator(q.entries_.begin()),
                 std::make_move_iterator(q.entries_.end()));
    q.entries_ = std::move(*read);
  }

  // Moves a file that did not read at load out of the way, unless it reads by
  // now or is gone.
  static void keep_unreadable(Queue& q) {
    if (!q.unreadable_on_disk_) return;
    q.unreadable_on_disk_ = false;
    std::ifstream in(*q.path_, std::ios::binary);
    if (!in) return;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (read_entries(content)) return;
    if (auto moved = quillory_core::fsutil::move_aside(*q.path_)) {
      logger()->warn("audit: audit_queue.json does not read; it is kept as audit_queue.json.bad (path: {})",
                     moved->string());
    } else {
      logger()->warn("audit: cannot keep the unreadable audit_queue.json aside (error: {})",
                     moved.error().message());
    }
  }

  // With the queue locked. A failure is logged and not retried until the
  // queue changes again.
  static void save(Queue& q) {
    q.dirty_ = false;
    if (!q.path_) return;
    keep_unreadable(q);
    if (auto written = quillory_core::fsutil::write_private_atomic(*q.path_, write_entries(q.entries_));
        !written) {
      logger()->warn("audit: cannot write the queue (error: {})", written.error().message());
    }
  }

  static boost::asio::awaitable<void> uploader(Queue& q, AppHandle app, std::shared_ptr<rt::Notify> woken) {
    rt::Clock::duration backoff{0};
    for (;;) {
      // Wait for a record, or for the back-off (or the idle wait) to pass.
      const rt::Clock::duration wait = backoff != rt::Clock::duration::zero() ? backoff : kIdleWait;
      (void)co_await rt::notified_within(*app.clock, wait, *woken);
      // Gather the rest of a burst into the same request.
      co_await rt::sleep_for(*app.clock, kGather);
      q.save_if_dirty();
      auto flushed = co_await q.flush();
      if (flushed) {
        backoff = rt::Clock::duration::zero();
        continue;
      }
      backoff = next_backoff(backoff);
      logger()->debug("audit: the flush failed (error: {}, wait_s: {})", flushed.error(),
                      std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
    }
  }

  static std::shared_ptr<rt::Notify> wake(Queue& q) {
    std::lock_guard lock(q.wake_mu_);
    return q.wake_;
  }
};

json::Value Entry::wire() const {
  json::Value out = {{"id", id},           {"at", at},           {"kind", kind},
                     {"peer_name", peer_name}, {"peer_id", peer_id}, {"direction", direction}};
  if (duration_ms) out["duration_ms"] = *duration_ms;
  if (detail.is_object()) out["detail"] = detail;
  return out;
}

std::string cut(std::string_view s, std::size_t n) { return text::without_controls(s, n); }

std::string cut_bytes(std::string_view s, std::size_t n) { return std::string(text::truncate_bytes(s, n)); }

void fit_detail(json::Value& object) {
  if (!object.is_object()) return;
  bool removed = false;
  while (json::write(object).size() > kMaxDetailBytes && !object.empty()) {
    std::string largest;
    std::size_t largest_size = 0;
    for (const auto& [key, value] : object.items()) {
      const std::size_t size = key.size() + json::write(value).size();
      // Keys come in ascending order: ">=" lets the last of equal sums win.
      if (size >= largest_size) {
        largest_size = size;
        largest = key;
      }
    }
    object.erase(largest);
    removed = true;
  }
  if (removed) object["cut"] = true;
}

std::optional<std::vector<Entry>> read_entries(std::string_view content) {
  auto read = json::read<std::vector<Entry>>(content);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string write_entries(const std::vector<Entry>& entries) { return json::write(entries); }

void Queue::record(Event event) {
  if (!known_kind(event.kind)) {
    logger()->warn("audit: unknown kind (kind: {})", event.kind);
    return;
  }
  auto user = account_user(account_);
  if (!user) return;
  Entry entry{
      .id = new_id(),
      .at = utc_millis(clock(account_).wall_now()),
      .kind = std::string(event.kind),
      .peer_name = cut(event.peer_name, kPeerNameChars),
      .peer_id = cut(event.peer_id, kPeerIdChars),
      .direction = !event.direction ? "" : *event.direction == Direction::In ? "in" : "out",
      .duration_ms = event.duration_ms,
      .detail = json::Value::object(),
      .user = std::move(*user),
  };
  if (event.details.is_object()) {
    entry.detail = cut_detail(event.details);
    fit_detail(entry.detail);
  }
  logger()->debug("audit: event (kind: {}, peer: {})", entry.kind, entry.peer_id);
  {
    std::lock_guard lock(mu_);
    Inside::load(*this);
    entries_.push_back(std::move(entry));
    if (entries_.size() > kMaxEntries) {
      entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
    }
    dirty_ = true;
  }
  start();
  Inside::wake(*this)->notify_one();
}

void Queue::start() {
  if (!account_.attached()) return;
  {
    std::lock_guard lock(mu_);
    Inside::load(*this);
  }
  account_.start_once("audit-uploader", [this, woken = Inside::wake(*this)](AppHandle app) {
    return Inside::uploader(*this, app, woken);
  });
}

void Queue::save_if_dirty() {
  std::lock_guard lock(mu_);
  if (dirty_) Inside::save(*this);
}

std::expected<std::set<std::string>, std::string> done_ids(const std::expected<json::Value, api::ApiError>& answer,
                                                           const std::vector<Entry>& batch) {
  auto all = [&] {
    std::set<std::string> ids;
    for (const auto& e : batch) ids.insert(e.id);
    return ids;
  };
  if (answer) return all();
  const auto* refused = std::get_if<api::ServerError>(&answer.error());
  if (refused == nullptr) return std::unexpected(answer.error().text());
  const auto status = refused->status;
  if (status == 400 && refused->body.is_object()) {
    const auto it = refused->body.find("index");
    const bool whole = it != refused->body.end() && it->is_number_integer() &&
                       (it->is_number_unsigned() || it->get<std::int64_t>() >= 0);
    if (whole && it->get<std::uint64_t>() < batch.size()) {
      const auto& entry = batch[it->get<std::size_t>()];
      const auto detail = refused->body.find("detail");
      logger()->warn("audit: the server refused an event; it is dropped (kind: {}, detail: {})", entry.kind,
                     detail != refused->body.end() ? json::write(*detail) : "null");
      return std::set<std::string>{entry.id};
    }
  }
  if (status == 400 || status == 404 || status == 413 || status == 422) {
    logger()->warn("audit: the server refused a batch; it is dropped (status: {}, error: {}, n: {})", status,
                   refused->message, batch.size());
    return all();
  }
  return std::unexpected(answer.error().text());
}

boost::asio::awaitable<std::expected<void, std::string>> Queue::flush() {
  for (;;) {
    auto user = account_user(account_);
    if (!user) co_return std::expected<void, std::string>{};
    auto creds = credentials(account_);
    if (!creds) co_return std::expected<void, std::string>{};

    // Drop other users' entries and take the next batch.
    std::vector<Entry> batch;
    {
      std::lock_guard lock(mu_);
      Inside::load(*this);
      if (std::erase_if(entries_, [&](const Entry& e) { return e.user != *user; }) > 0) Inside::save(*this);
      batch.assign(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(std::min(kBatch, entries_.size())));
    }
    if (batch.empty()) co_return std::expected<void, std::string>{};

    json::Value events = json::Value::array();
    for (const auto& e : batch) events.push_back(e.wire());
    json::Value body = json::Value::object();
    body["events"] = std::move(events);
    auto answer = co_await api::call(http::Method::Post, creds->server, std::string("/v1/audit"), creds->token,
                                     std::move(body));
    auto done = done_ids(answer, batch);
    if (!done) co_return std::unexpected(std::move(done.error()));

    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return done->contains(e.id); });
    Inside::save(*this);
  }
}

std::vector<Entry> Queue::queued() {
  std::lock_guard lock(mu_);
  Inside::load(*this);
  return entries_;
}

}  // namespace quillory::account::audit
