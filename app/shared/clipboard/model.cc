#include "app/shared/clipboard/model.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include <dirent.h>

#include "app/shared/files/sanitize.h"
#include "base/hash/siphash.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::clipboard::model {
namespace hash = quillory_base::hash;
namespace {

// The first byte of the hashed string says which kind of item it is.
constexpr std::uint8_t kTextTag = 't';
constexpr std::uint8_t kImageTag = 'i';
constexpr std::uint8_t kFilesTag = 'f';

constexpr std::string_view kEllipsis = "\u2026";

hash::SipHasher zero_key_hasher() { return hash::SipHasher(0, 0); }

void update_text(hash::SipHasher& h, std::string_view s) {
  // CR LF counts as LF: the same text read on two desktops hashes the same.
  std::size_t start = 0;
  for (std::size_t cr = s.find("\r\n"); cr != std::string_view::npos; cr = s.find("\r\n", start)) {
    h.update(s.substr(start, cr - start));
    start = cr + 1;
  }
  h.update(s.substr(start));
}

void update_le64(hash::SipHasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(std::span<const std::uint8_t>(b, 8));
}

std::string lossy_name(const std::filesystem::path& p) { return text::from_utf8_lossy(p.filename().native()); }

// The path's last component, ignoring trailing slashes; empty when there is
// none that names an item ("/", "a/..").
std::filesystem::path final_component(const std::filesystem::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::filesystem::path name = std::filesystem::path(s).filename();
  if (name == "." || name == "..") return {};
  return name;
}

// Split at the last "." unless it is the first character: "archive.tar.gz"
// is "archive.tar" and ".gz", ".bashrc" is all stem, "notes." has ".".
std::pair<std::string_view, std::string_view> stem_and_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string unique_top_name(const std::string& name, std::set<std::string>& taken) {
  std::string candidate = name;
  const auto [stem, ext] = stem_and_extension(name);
  for (std::uint64_t n = 2; taken.contains(text::to_lower(candidate)); ++n) {
    candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
  }
  taken.insert(text::to_lower(candidate));
  return candidate;
}

bool lstat_path(const std::filesystem::path& p, struct stat& meta) { return ::lstat(p.c_str(), &meta) == 0; }

bool walkable(const std::filesystem::path& p, const struct stat& meta, const AllowFn& allow) {
  if (S_ISLNK(meta.st_mode)) return false;
  if (!S_ISREG(meta.st_mode) && !S_ISDIR(meta.st_mode)) return false;
  return allow(p);
}

// The children of a folder in ascending byte order of their names, or nothing
// when the folder cannot be opened. Entries that cannot be read are left out.
std::optional<std::vector<std::filesystem::path>> sorted_children(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  std::vector<std::filesystem::path> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(dir / n);
  return out;
}

std::expected<void, std::string> add_children(Built& out, const std::filesystem::path& dir,
                                              const std::string& list_name, std::size_t depth,
                                              const AllowFn& allow) {
  auto children = sorted_children(dir);
  if (!children) {
    ++out.skipped;
    return {};
  }
  for (const auto& child : *children) {
    struct stat meta{};
    if (!lstat_path(child, meta) || !walkable(child, meta, allow)) {
      ++out.skipped;
      continue;
    }
    auto added = add(out, child, meta, list_name + "/" + lossy_name(child), depth + 1, allow);
    if (!added) return added;
  }
  return {};
}

// A received path split at every "/", each component checked and sanitised;
// the failure text when it is too deep or has an empty, "." or ".." part.
std::expected<std::vector<std::string>, std::string> safe_components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (parts.size() > kMaxDepth) return std::unexpected(std::string(kTooDeep));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (auto part : parts) {
    if (part.empty() || part == "." || part == "..") return std::unexpected(std::string(kBadName) + quoted_path(path));
    out.push_back(files::sanitize_filename(part));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::uint64_t hash_text(std::string_view s) {
  auto h = zero_key_hasher();
  h.update_byte(kTextTag);
  update_text(h, s);
  return h.finish();
}

std::uint64_t Content::hash() const {
  struct Visit {
    std::uint64_t operator()(const Text& t) const { return hash_text(t.text); }
    std::uint64_t operator()(const Image& image) const {
      auto h = zero_key_hasher();
      h.update_byte(kImageTag);
      update_le64(h, image.width);
      update_le64(h, image.height);
      h.update(image.rgba);
      return h.finish();
    }
    std::uint64_t operator()(const Files& files) const {
      auto h = zero_key_hasher();
      h.update_byte(kFilesTag);
      for (const auto& p : files.paths) {
        h.update(text::from_utf8_lossy(p.native()));
        h.update_byte(0);
      }
      return h.finish();
    }
  };
  return std::visit(Visit{}, static_cast<const std::variant<Text, Image, Files>&>(*this));
}

std::expected<Built, std::string> build(const std::vector<std::filesystem::path>& paths, const AllowFn& allow) {
  Built out;
  std::set<std::string> taken;  // lower-cased top-level names chosen so far
  for (const auto& path : paths) {
    struct stat meta{};
    const std::filesystem::path name = final_component(path);
    if (!lstat_path(path, meta) || !walkable(path, meta, allow) || name.empty()) {
      ++out.skipped;
      continue;
    }
    std::string top = unique_top_name(text::from_utf8_lossy(name.native()), taken);
    out.names.push_back(top);
    auto added = add(out, path, meta, top, 1, allow);
    if (!added) return std::unexpected(std::move(added.error()));
  }
  if (out.entries.empty()) return std::unexpected(std::string(kNothingToSend));
  return out;
}

std::expected<void, std::string> add(Built& out, const std::filesystem::path& path, const struct stat& meta,
                                     const std::string& list_name, std::size_t depth, const AllowFn& allow) {
  if (out.entries.size() >= kMaxEntries) return std::unexpected(std::string(kTooManyFiles));
  if (S_ISREG(meta.st_mode)) {
    out.total += static_cast<std::uint64_t>(meta.st_size);
    if (out.total > kMaxTotal) return std::unexpected(std::string(kTooLarge));
    out.entries.push_back(Entry{list_name, static_cast<std::uint64_t>(meta.st_size), false});
    out.sources.emplace_back(path);
    return {};
  }
  out.entries.push_back(Entry{list_name, 0, true});
  out.sources.emplace_back(std::nullopt);
  if (depth >= kMaxDepth) {
    ++out.skipped;
    return {};
  }
  return add_children(out, path, list_name, depth, allow);
}

std::expected<std::vector<SafeEntry>, std::string> validate(const Manifest& manifest) {
  if (manifest.entries.empty()) return std::unexpected(std::string(kEmptyList));
  if (manifest.entries.size() > kMaxEntries) return std::unexpected(std::string(kMoreThanMax));
  std::unordered_set<std::string> keys;
  std::unordered_set<std::string> folders;
  std::uint64_t total = 0;
  std::vector<SafeEntry> out;
  out.reserve(manifest.entries.size());
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const Entry& entry = manifest.entries[i];
    auto parts = safe_components(entry.path);
    if (!parts) return std::unexpected(std::move(parts.error()));
    const std::string joined = join(*parts, parts->size());
    std::string key = text::to_lower(joined);
    if (parts->size() > 1 && !folders.contains(text::to_lower(join(*parts, parts->size() - 1)))) {
      return std::unexpected(std::string(kFileBeforeFolder) + quoted_path(entry.path));
    }
    if (!keys.insert(key).second) return std::unexpected(std::string(kSameName) + quoted_path(entry.path));
    if (entry.dir) {
      folders.insert(std::move(key));
    } else {
      total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
      if (total > kMaxTotal) return std::unexpected(std::string(kTooLarge));
    }
    out.push_back(SafeEntry{std::filesystem::path(joined), entry.dir ? 0 : entry.size, static_cast<std::uint32_t>(i),
                            entry.dir});
  }
  return out;
}

std::string shown_name(std::string_view name) {
  std::string safe = files::sanitize_filename(name);
  if (text::count_scalars(safe) <= kShownNameMax) return safe;
  std::string out(text::truncate_scalars(safe, kShownNameMax - 1));
  out += kEllipsis;
  return out;
}

std::string quoted_path(std::string_view path) { return text::quoted(path); }

}  // namespace quillory::clipboard::model
