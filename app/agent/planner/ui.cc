#include "app/agent/planner/ui.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "app/shared/account/internal/json_fields.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::account::ui {
namespace {

bool blank(std::string_view s) { return text::trim(s).empty(); }
bool longer(std::string_view s, std::size_t max) { return text::count_scalars(s) > max; }

bool bad_element(const ElementCondition& e) {
  return blank(e.role) || longer(e.role, kMaxRole) || blank(e.label) || longer(e.label, kMaxLabel) ||
         (e.value && longer(*e.value, kMaxValue));
}

bool bad_download(const Download& d) {
  if (d.name_contains && (blank(*d.name_contains) || longer(*d.name_contains, kMaxNameContains))) return true;
  if (!d.extension) return false;
  const std::string& x = *d.extension;
  return blank(x) || longer(x, kMaxExtension) || x.find_first_of("/\\") != std::string::npos;
}

using internal::ascii_equal_nocase;
using internal::string_of;

std::string part(std::string_view role, std::string_view verb, std::string_view label,
                 const std::optional<std::string>& value) {
  std::string out = fmt::format("a {} whose label {} {}", role, verb, text::quoted(label));
  if (value) out += fmt::format(" and whose value {} {}", verb, text::quoted(*value));
  return out;
}

std::string_view strip_dots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  return s;
}

// The part after the last full stop; empty without one.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

bool partial(std::string_view lower_name) {
  if (lower_name.rfind('.') == std::string_view::npos) return false;
  const std::string_view x = extension_of(lower_name);
  return x == "tmp" || x == "part" || x == "download" || x == "crdownload";
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Calls `visit(name, lower-cased name, dirfd)` for at most
// kMaxDownloadEntries entries of `folder` until it returns true; false when
// the folder cannot be listed or no visit returned true.
template <class Visit>
bool scan(const std::optional<std::filesystem::path>& folder, Visit visit) {
  if (!folder) return false;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder->c_str()));
  if (!dir) return false;
  const int fd = ::dirfd(dir.get());
  std::size_t seen = 0;
  while (seen < kMaxDownloadEntries) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    ++seen;
    const std::string name = text::from_utf8_lossy(raw);
    if (visit(name, text::to_lower(name), fd, entry->d_name)) return true;
  }
  return false;
}

std::optional<WallTime> changed_at(int dirfd, const char* raw_name, bool regular_nonempty) {
  struct stat meta {};
  if (::fstatat(dirfd, raw_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (regular_nonempty && (!S_ISREG(meta.st_mode) || meta.st_size == 0)) return std::nullopt;
  return changed(meta);
}

}  // namespace

std::optional<std::string> Condition::validate() const {
  const auto refuse = [] { return std::optional<std::string>(kConditionRefusal); };
  if (role.has_value() != label.has_value()) return refuse();
  if (role && (blank(*role) || longer(*role, kMaxRole) || blank(*label) || longer(*label, kMaxLabel) ||
               (value && longer(*value, kMaxValue)))) {
    return refuse();
  }
  if (!role && value) return refuse();
  if (window_title && (blank(*window_title) || longer(*window_title, kMaxWindowTitle))) return refuse();
  if (download && bad_download(*download)) return refuse();
  if (elements.size() > kMaxElements || std::ranges::any_of(elements, bad_element)) return refuse();
  if (!role && !window_title && !download && elements.empty()) return refuse();
  return std::nullopt;
}

std::string Condition::describe() const {
  const std::string_view verb = contains ? "contains" : "is";
  std::vector<std::string> parts;
  if (role && label) parts.push_back(part(*role, verb, *label, value));
  for (const auto& e : elements) parts.push_back(part(e.role, verb, e.label, e.value));
  if (window_title) parts.push_back(fmt::format("the window title contains {}", text::quoted(*window_title)));
  if (download) {
    std::string d = "a new complete";
    if (download->extension) d += fmt::format(" .{}", strip_dots(*download->extension));
    d += " file is in the Downloads folder";
    if (download->name_contains) d += fmt::format(" (its name contains {})", text::quoted(*download->name_contains));
    parts.push_back(std::move(d));
  }
  return fmt::format("The task is complete only when the computer checks all of this: {}.", fmt::join(parts, "; "));
}

bool Condition::shows(const json::Value& observation, std::string_view want_role, std::string_view want_label,
                      const std::optional<std::string>& want_value) const {
  if (!observation.is_object()) return false;
  const auto list = observation.find("elements");
  if (list == observation.end() || !list->is_array() || list->empty()) return false;
  // Lower-cased once per call, not once per element.
  const std::string label_key = contains ? text::to_lower(want_label) : std::string(want_label);
  const std::string value_key = contains && want_value ? text::to_lower(*want_value) : want_value.value_or("");
  const auto match = [&](std::string_view have, const std::string& want) {
    return contains ? text::to_lower(have).find(want) != std::string::npos : have == want;
  };
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const auto r = e.find("role");
    if (r != e.end() && r->is_string() ? !ascii_equal_nocase(r->get_ref<const std::string&>(), want_role)
                                       : !want_role.empty()) {
      continue;
    }
    const std::string_view value = string_of(e, "value");
    const std::string_view own = string_of(e, "label").empty() ? value : string_of(e, "label");
    if (!match(own, label_key) && !match(string_of(e, "context"), label_key)) continue;
    if (const auto p = e.find("password"); p != e.end() && p->is_boolean() && p->get<bool>()) continue;
    if (want_value && !match(value, value_key)) continue;
    return true;
  }
  return false;
}

std::vector<Seen> Condition::element_states(const json::Value& observation) const {
  std::vector<Seen> out;
  out.reserve(elements.size());
  for (const auto& e : elements) {
    if (shows(observation, e.role, e.label, e.value)) {
      out.emplace_back(true);
    } else if (shows(observation, e.role, e.label, std::nullopt)) {
      out.emplace_back(false);
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

bool Condition::matches_with(const json::Value& observation, Seen elements_seen) const {
  if (role && label && !shows(observation, *role, *label, value)) return false;
  if (elements_seen == false) return false;
  if (!elements_seen) {
    for (const auto& e : elements)
      if (!shows(observation, e.role, e.label, e.value)) return false;
  }
  if (!window_title) return true;
  if (!observation.is_object()) return false;
  const auto w = observation.find("window");
  if (w == observation.end() || !w->is_string()) return false;
  return text::to_lower(w->get_ref<const std::string&>()).find(text::to_lower(*window_title)) != std::string::npos;
}

std::optional<std::string> Condition::downloaded(const std::optional<std::filesystem::path>& folder,
                                                 WallTime since) const {
  if (!download) return std::string();
  const std::string needle = download->name_contains ? text::to_lower(*download->name_contains) : std::string();
  const std::string ext = download->extension ? text::to_lower(strip_dots(*download->extension)) : std::string();
  std::optional<std::string> found;
  scan(folder, [&](const std::string& name, const std::string& lower, int fd, const char* raw) {
    if (lower.starts_with('.') || partial(lower)) return false;
    if (download->name_contains && lower.find(needle) == std::string::npos) return false;
    if (download->extension && extension_of(lower) != ext) return false;
    const auto at = changed_at(fd, raw, true);
    if (!at || *at < since) return false;
    found = name;
    return true;
  });
  return found;
}

bool Condition::downloading(const std::optional<std::filesystem::path>& folder, WallTime since) const {
  if (!download) return false;
  const std::string needle = download->name_contains ? text::to_lower(*download->name_contains) : std::string();
  return scan(folder, [&](const std::string&, const std::string& lower, int fd, const char* raw) {
    if (!partial(lower)) return false;
    if (download->name_contains && lower.find(needle) == std::string::npos) return false;
    const auto at = changed_at(fd, raw, false);
    return at && *at >= since;
  });
}

std::optional<std::filesystem::path> downloads_dir() {
  const auto home = sys::env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / "Downloads";
}

std::optional<WallTime> changed(const struct stat& meta) {
  const auto at = [](const timespec& t) {
    const auto s = std::chrono::seconds(t.tv_sec < 0 ? 0 : t.tv_sec);
    const auto ns = std::chrono::nanoseconds(t.tv_nsec < 0 ? 0 : t.tv_nsec);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(s + ns));
  };
  return std::max(at(meta.st_mtim), at(meta.st_ctim));
}

}  // namespace quillory::account::ui
