#include "app/shared/account/alerts.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "app/shared/i18n/i18n.h"
#include "app/shared/state/state.h"
#include "base/log/log.h"

namespace quillory::account::alerts {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::alerts"); }

// English month names whatever the locale: the texts are English.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string fill(std::string_view key, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out(i18n::t(key));
  for (const auto& [placeholder, value] : values) {
    for (std::size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

std::chrono::system_clock::time_point wall_now(Account& a) {
  if (auto app = a.attached()) return app->clock->wall_now();
  return std::chrono::system_clock::now();
}

// An integer id that fits a signed 64-bit number.
std::optional<std::int64_t> id_of(const json::Value& alert) {
  if (!alert.is_object()) return std::nullopt;
  auto it = alert.find("id");
  if (it == alert.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}

std::string text_member(const json::Value& v, std::string_view key) {
  const auto& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

std::uint64_t bytes_member(const json::Value& v, std::string_view key) {
  const auto& m = member(v, key);
  if (m.is_number_unsigned()) return m.get<std::uint64_t>();
  if (m.is_number_integer() && m.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m.get<std::int64_t>());
  return 0;
}

std::tm local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// "14:03" on today's local date, else "Mar 5, 14:03".
std::string since_text(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now) {
  const std::tm s = local(since);
  const std::tm n = local(now);
  if (s.tm_year == n.tm_year && s.tm_yday == n.tm_yday) return fmt::format("{:02}:{:02}", s.tm_hour, s.tm_min);
  return fmt::format("{} {}, {:02}:{:02}", kMonths[static_cast<std::size_t>(s.tm_mon)], s.tm_mday, s.tm_hour,
                     s.tm_min);
}

bool enabled(state::AppState& app) {
  std::lock_guard lock(app.config_mu);
  return app.config.alert_notifications;
}

void emit(Account& a, const std::vector<json::Value>& list) {
  const std::function<void(std::string_view, std::string)> hook = a.hook(&Hooks::emit);
  if (hook) hook("account-alert", json::write(json::Value(list)));
}

int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view s) {
  // date-time: YYYY-MM-DD "T" HH:MM:SS [.fraction] ("Z" / ±HH:MM)
  if (s.size() < 20) return std::nullopt;
  const int y1 = two_digits(s, 0), y2 = two_digits(s, 2);
  const int mo = two_digits(s, 5), d = two_digits(s, 8);
  const int h = two_digits(s, 11), mi = two_digits(s, 14), sec = two_digits(s, 17);
  if (y1 < 0 || y2 < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 ||
      sec > 60 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y1 * 100 + y2), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t scale = 100'000'000;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      frac += std::chrono::nanoseconds((s[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int oh = two_digits(s, at + 1), om = two_digits(s, at + 4);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || at + 6 > s.size() || s[at + 3] != ':') return std::nullopt;
    offset = std::chrono::minutes(oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(sec) + frac - offset;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

std::string duration_text(double seconds) {
  auto unit = [](long long n, std::string_view one, std::string_view many) {
    return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
  };
  if (seconds >= 86'400) return unit(static_cast<long long>(std::floor(seconds / 86'400)), "day", "days");
  if (seconds >= 3'600) return unit(static_cast<long long>(std::floor(seconds / 3'600)), "hour", "hours");
  long long minutes = static_cast<long long>(std::trunc(seconds / 60));
  if (minutes < 2) minutes = 1;
  return unit(minutes, "minute", "minutes");
}

std::string size_text(std::uint64_t bytes) {
  const double g = static_cast<double>(bytes) / 1e9;
  if (g >= 1000) return fmt::format("{:.1f} TB", g / 1000);
  if (g >= 10) return fmt::format("{:.0f} GB", g);
  return fmt::format("{:.1f} GB", g);
}

std::optional<std::pair<std::string, std::string>> text(const json::Value& alert,
                                                        std::chrono::system_clock::time_point now) {
  const json::Value& detail = member(alert, "detail");
  const auto& name_value = member(detail, "name");
  const std::string name = name_value.is_string() ? name_value.get<std::string>() : "A device";
  const std::string kind = text_member(alert, "kind");
  if (kind == "offline") {
    const auto since = parse_time(text_member(detail, "since"));
    return std::pair{fill("alert.offline.title", {{"{name}", name}}),
                     fill("alert.offline.body", {{"{since}", since ? since_text(*since, now) : ""}})};
  }
  if (kind == "online") {
    const auto since = parse_time(text_member(detail, "offline_since"));
    std::string body;
    if (since) {
      const double secs = std::chrono::duration<double>(now - *since).count();
      body = fill("alert.online.body", {{"{time}", duration_text(secs)}});
    }
    return std::pair{fill("alert.online.title", {{"{name}", name}}), std::move(body)};
  }
  if (kind == "disk_low") {
    return std::pair{fill("alert.disk.title", {{"{name}", name}}),
                     fill("alert.disk.body", {{"{mount}", text_member(detail, "mount")},
                                              {"{free}", size_text(bytes_member(detail, "free_bytes"))},
                                              {"{total}", size_text(bytes_member(detail, "total_bytes"))}})};
  }
  return std::nullopt;
}

void show(Account& a, const std::string& title, const std::string& body) {
  const std::function<std::expected<void, std::string>(const std::string&, const std::string&)> hook =
      a.hook(&Hooks::notify);
  if (!hook) return;
  if (auto shown = hook(title, body); !shown) logger()->info("alerts: cannot show a notification (error: {})", shown.error());
}

void deliver(Account& a, state::AppState& app, const std::vector<json::Value>& list) {
  emit(a, list);
  if (!enabled(app)) return;
  const auto now = wall_now(a);
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& alert : list) {
    if (auto t = text(alert, now)) texts.push_back(std::move(*t));
  }
  if (texts.size() >= kManyAlerts) {
    std::string body;
    for (const auto& [title, _] : texts) body += (body.empty() ? "" : "\n") + title;
    show(a, fill("alert.many", {{"{n}", std::to_string(texts.size())}}), body);
    return;
  }
  for (const auto& [title, body] : texts) show(a, title, body);
}

void set_seen(Account& a, std::int64_t id) {
  a.with_inner([&](Inner& in) {
    in.file.alert_seen = id;
    in.save();
  });
}

void advance_seen(Account& a, const std::vector<json::Value>& list) {
  std::optional<std::int64_t> max;
  for (const auto& alert : list) {
    if (auto id = id_of(alert); id && (!max || *id > *max)) max = id;
  }
  if (!max) return;
  a.with_inner([&](Inner& in) {
    if (in.file.alert_seen && *in.file.alert_seen >= *max) return;
    in.file.alert_seen = *max;
    in.save();
  });
}

void on_frame(Account& a, state::AppState& app, const json::Value& frame) {
  if (!frame.is_object() || !frame.contains("alert")) return;
  const std::vector<json::Value> one(1, frame["alert"]);
  advance_seen(a, one);
  deliver(a, app, one);
}

void catch_up_later(Account& a, state::AppState&) {
  a.start_background("alerts-catch-up", [](AppHandle app) {
    assert(app.account != nullptr);  // the lending sets it
    return catch_up(*app.account, *app.state);
  });
}

boost::asio::awaitable<void> catch_up(Account& a, state::AppState& app) {
  const auto [seen, device] = a.with_inner([](const Inner& in) {
    return std::pair{in.file.alert_seen, in.file.device_id};
  });
  auto asking = authed(a, http::Method::Get,
                       fmt::format("/v1/alerts?after={}&limit={}", seen.value_or(0), kLimit), std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().status == 404) co_return;
    logger()->info("alerts: cannot read the missed alerts (fault: {})", answer.error().detail);
    co_return;
  }
  std::vector<json::Value> list;
  if (const auto& alerts = member(*answer, "alerts"); alerts.is_array()) list.assign(alerts.begin(), alerts.end());

  if (!seen) {
    // The first catch-up after sign-in: only the mark, nothing shown.
    std::optional<std::int64_t> max;
    for (const auto& alert : list) {
      if (auto id = id_of(alert); id && (!max || *id > *max)) max = id;
    }
    if (max) set_seen(a, *max);
    co_return;
  }
  if (list.empty()) co_return;
  advance_seen(a, list);
  std::reverse(list.begin(), list.end());
  const auto now = wall_now(a);
  std::erase_if(list, [&](const json::Value& alert) {
    if (device && member(alert, "device_id").is_string() && text_member(alert, "device_id") == *device) return true;
    const auto created = parse_time(text_member(alert, "created_at"));
    return !created || now - *created >= kMaxAge;
  });
  if (!list.empty()) deliver(a, app, list);
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> latest(Account& a) {
  auto asking = authed(a, http::Method::Get, fmt::format("/v1/alerts?limit={}", kLimit), std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().status == 404) co_return json::Value::array();
    co_return std::unexpected(std::move(answer.error()));
  }
  co_return json::Value(member(*answer, "alerts"));
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> set_device_alerts(Account& a, std::string id,
                                                                               std::optional<bool> offline,
                                                                               std::optional<bool> disk) {
  constexpr std::size_t kIdLength = 36;
  const bool well_formed = id.size() == kIdLength && std::ranges::all_of(id, [](char c) {
                             return c == '-' || std::isxdigit(static_cast<unsigned char>(c));
                           });
  if (!well_formed) co_return std::unexpected(CmdError::local("Unknown device."));
  json::Value body = json::Value::object();
  if (offline) body["alert_offline"] = *offline;
  if (disk) body["alert_disk"] = *disk;
  auto asking = authed(a, http::Method::Patch, "/v1/devices/" + id, std::move(body));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json::Value(member(*answer, "device"));
}

}  // namespace quillory::account::alerts
