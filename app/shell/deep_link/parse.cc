// Recognising and validating links; no state.
#include <fstream>
#include <iterator>

#include "app/shell/deep_link/deep_link.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::deep_link {
namespace {

constexpr std::string_view kScheme = "quillory://";
constexpr std::string_view kSchemePrefix = "quillory:";

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool all_token_chars(std::string_view s) {
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::expected<DeepLink, Reject> parse_join(std::string_view id, std::optional<std::string_view> query,
                                           std::optional<std::string_view> fragment) {
  if (!is_link_id(id)) return std::unexpected(Reject::BadId);
  std::string_view secret;
  if (query) {
    if (fragment || query->size() < 2 || !query->starts_with("s=")) return std::unexpected(Reject::Extra);
    secret = query->substr(2);
  } else if (fragment) {
    secret = *fragment;
  } else {
    return std::unexpected(Reject::BadSecret);
  }
  if (!is_secret(secret)) return std::unexpected(Reject::BadSecret);
  return DeepLink{.kind = Kind::Join, .id = std::string(id), .secret = std::string(secret)};
}

std::expected<DeepLink, Reject> parse_connect(std::string_view id, std::optional<std::string_view> query,
                                              std::optional<std::string_view> fragment) {
  if (query || fragment) return std::unexpected(Reject::Extra);
  if (!is_relay_id(id)) return std::unexpected(Reject::BadId);
  return DeepLink{.kind = Kind::Connect, .id = std::string(id), .secret = std::nullopt};
}

// Cuts `rest` at the first `mark`, returning what stood after it.
std::optional<std::string_view> split_off(std::string_view& rest, char mark) {
  auto at = rest.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = rest.substr(at + 1);
  rest = rest.substr(0, at);
  return after;
}

}  // namespace

std::string_view reject_name(Reject r) {
  switch (r) {
    case Reject::TooLong: return "TooLong";
    case Reject::NotQuillory: return "NotQuillory";
    case Reject::UnknownRoute: return "UnknownRoute";
    case Reject::BadId: return "BadId";
    case Reject::BadSecret: return "BadSecret";
    case Reject::Extra: return "Extra";
  }
  return "Unknown";
}

bool is_link_id(std::string_view s) { return s.size() == kLinkIdLength && all_token_chars(s); }

bool is_relay_id(std::string_view s) {
  if (s.size() != kRelayIdLength) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_secret(std::string_view s) { return s.size() >= kMinSecret && s.size() <= kMaxSecret && all_token_chars(s); }

std::expected<DeepLink, Reject> parse(std::string_view raw) {
  if (raw.size() > kMaxLinkBytes) return std::unexpected(Reject::TooLong);
  const std::string_view link = text::trim_ascii(raw);
  if (!text::starts_with_ascii_nocase(link, kScheme)) return std::unexpected(Reject::NotQuillory);
  std::string_view rest = link.substr(kScheme.size());
  // The fragment first: a '?' after the '#' belongs to it.
  std::optional<std::string_view> fragment = split_off(rest, '#');
  std::optional<std::string_view> query = split_off(rest, '?');
  if (rest.ends_with('/')) rest.remove_suffix(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(Reject::UnknownRoute);
  std::string_view route = rest.substr(0, slash);
  std::string_view id = rest.substr(slash + 1);
  if (route == "j") return parse_join(id, query, fragment);
  if (route == "connect") return parse_connect(id, query, fragment);
  return std::unexpected(Reject::UnknownRoute);
}

std::optional<std::string> from_args(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  std::string_view arg = args[1];
  if (!text::starts_with_ascii_nocase(text::trim_ascii_start(arg), kSchemePrefix)) return std::nullopt;
  return std::string(arg);
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

std::optional<std::string> link_of_message(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  if (!bytes.starts_with("open ")) return std::nullopt;
  std::string_view rest = bytes.substr(5);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace quillory::deep_link
