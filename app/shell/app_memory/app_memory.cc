#include "app/shell/app_memory/app_memory.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace quillory::app_memory {
namespace {

constexpr std::uint64_t kKib = 1024;

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::string proc_file(Pid pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The white-space-separated tokens of `text`.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::set<Pid> descendants(Pid root, const ParentTable& table) {
  std::set<Pid> set{root};
  std::vector<Pid> walked;
  for (const auto& [pid, first_parent] : table) {
    walked.clear();
    Pid current = pid;
    for (;;) {
      if (set.contains(current)) {
        set.insert(walked.begin(), walked.end());
        break;
      }
      walked.push_back(current);
      auto it = table.find(current);
      if (it == table.end() || it->second == 0 || it->second == current ||
          walked.size() >= static_cast<size_t>(kMaxWalk)) {
        break;
      }
      current = it->second;
    }
  }
  return set;
}

namespace imp {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<Pid> parse_pid(std::string_view text) {
  auto v = parse_u64(text);
  if (!v || *v > std::numeric_limits<Pid>::max()) return std::nullopt;
  return static_cast<Pid>(*v);
}

std::optional<Pid> parse_stat_parent(std::string_view stat) {
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  auto t = tokens(stat.substr(paren + 1));
  if (t.size() < 2) return std::nullopt;
  return parse_pid(t[1]);
}

std::optional<std::uint64_t> parse_pss_kib(std::string_view text) {
  constexpr std::string_view kPrefix = "Pss:";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.starts_with(kPrefix)) {
      auto t = tokens(line.substr(kPrefix.size()));
      if (t.empty()) return std::nullopt;
      return parse_u64(t[0]);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_statm_pages(std::string_view statm) {
  auto t = tokens(statm);
  if (t.size() < 2) return std::nullopt;
  return parse_u64(t[1]);
}

std::optional<Pid> parent(Pid pid) {
  auto text = read_text(proc_file(pid, "stat"));
  if (!text) return std::nullopt;
  return parse_stat_parent(*text);
}

std::uint64_t pss(Pid pid) {
  if (auto text = read_text(proc_file(pid, "smaps_rollup"))) {
    if (auto kib = parse_pss_kib(*text)) return *kib * kKib;
  }
  long page = sysconf(_SC_PAGESIZE);
  auto text = read_text(proc_file(pid, "statm"));
  if (!text) return 0;
  auto pages = parse_statm_pages(*text);
  if (!pages) return 0;
  return page < 1 ? 0 : *pages * static_cast<std::uint64_t>(page);
}

std::uint64_t total() {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  ParentTable table;
  while (dirent* entry = readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    if (auto pp = parent(*pid)) table.emplace(*pid, *pp);
  }
  closedir(dir);
  std::uint64_t sum = 0;
  for (Pid pid : descendants(static_cast<Pid>(getpid()), table)) sum += pss(pid);
  return sum;
}

}  // namespace imp
}  // namespace quillory::app_memory
