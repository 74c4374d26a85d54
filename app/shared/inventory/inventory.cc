#include "app/shared/inventory/inventory.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.h"
#include "base/rt/recv_within.h"
#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::inventory {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory::inventory"); }

// The system files read here are small; a larger one is not what it claims to be.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// File-system types of kernel views, memory disks, containers and images.
constexpr std::array<std::string_view, 15> kPseudoTypes = {
    "proc",     "tmpfs",    "devfs",    "sysfs",      "ramfs",       "autofs",      "nullfs",        "overlay",
    "iso9660",  "devtmpfs", "squashfs", "efivarfs",   "fuse.lxcfs",  "fuse.portal", "fuse.snapfuse"};
// Mount points of the system's own file systems, in the order they are tested.
constexpr std::array<std::string_view, 10> kSystemPrefixes = {
    "/System/Volumes/", "/private/var/vm", "/boot", "/snap/", "/var/lib/docker",
    "/var/lib/snapd",   "/run/",           "/dev/", "/sys/",  "/proc/"};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(kMaxFileBytes, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(text::from_utf8_lossy(s))); }

// Puts a text member when it is not blank after trimming.
void put_text(json::Value& out, const char* key, std::string_view value) {
  std::string t = trimmed(value);
  if (!t.empty()) out[key] = std::move(t);
}

template <class T>
std::optional<T> number(std::string_view s) {
  s = text::trim(s);
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "KEY=value" lines of os-release; a value may be quoted, with \-escapes in double quotes.
std::optional<std::string> os_release_value(const std::string& content, std::string_view key) {
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view v = std::string_view(line).substr(key.size() + 1);
    v = text::trim(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char quote = v.front();
      v = v.substr(1, v.size() - 2);
      if (quote == '\'') return std::string(v);
      std::string out;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out.push_back(v[i]);
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

// The "key : value" fields of proc/cpuinfo, one map per processor.
struct Processor {
  std::string model;
  std::optional<std::string> physical_id;
  std::optional<std::string> core_id;
};

std::vector<Processor> processors(const std::string& cpuinfo) {
  std::vector<Processor> out;
  std::istringstream lines(cpuinfo);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = text::trim(std::string_view(line).substr(0, colon));
    const std::string_view value = text::trim(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      out.emplace_back();
    } else if (!out.empty() && key == "model name") {
      out.back().model = std::string(value);
    } else if (!out.empty() && key == "physical id") {
      out.back().physical_id = std::string(value);
    } else if (!out.empty() && key == "core id") {
      out.back().core_id = std::string(value);
    }
  }
  return out;
}

std::optional<std::size_t> physical_cores(const std::vector<Processor>& cpus) {
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& p : cpus) {
    if (p.physical_id && p.core_id) cores.emplace(*p.physical_id, *p.core_id);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

// A field of proc/self/mounts with its octal escapes (\040 for a blank …) undone.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool octal = s[i] == '\\' && i + 3 < s.size() &&
                       std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   s.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                   [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The removable flag of a block device: its own, or its disk's for a partition.
bool removable(const fs::path& root, const std::string& device) {
  if (!device.starts_with("/dev/")) return false;
  const fs::path entry = root / "sys/class/block" / fs::path(device).filename();
  std::error_code ec;
  const fs::path real = fs::canonical(entry, ec);
  if (ec) return false;
  for (const fs::path& folder : {real, real.parent_path()}) {
    if (auto flag = read_file(folder / "removable")) return text::trim(*flag) == "1";
  }
  return false;
}

std::vector<Disk> mounted(const System& system) {
  std::vector<Disk> out;
  auto content = read_file(system.root / "proc/self/mounts");
  if (!content) return out;
  std::istringstream lines(*content);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string device, mount, type;
    if (!(fields >> device >> mount >> type)) continue;
    device = unescape_mount_field(device);
    mount = unescape_mount_field(mount);
    Disk d{.mount = text::from_utf8_lossy(mount),
           .device = text::from_utf8_lossy(device),
           .fs_type = text::from_utf8_lossy(unescape_mount_field(type))};
    if (auto space = system.space ? system.space(mount) : std::nullopt) {
      d.total_bytes = space->total_bytes;
      d.available_bytes = space->available_bytes;
    }
    d.removable = removable(system.root, device);
    out.push_back(std::move(d));
  }
  return out;
}

bool pseudo_type(const std::string& type) {
  const std::string lower = text::ascii_lower(type);
  return std::find(kPseudoTypes.begin(), kPseudoTypes.end(), lower) != kPseudoTypes.end();
}

bool under_system_prefix(std::string_view mount) {
  for (std::string_view prefix : kSystemPrefixes) {
    if (mount.starts_with(prefix)) return true;
    std::string_view bare = prefix;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    if (mount == bare) return true;
  }
  return false;
}

bool system_root(std::string_view mount) {
  return mount == "/" || (mount.size() == 3 && (mount[0] == 'C' || mount[0] == 'c') && mount[1] == ':' &&
                          mount[2] == '\\');
}

}  // namespace

json::Value Disk::json() const {
  return json::Value{{"mount", mount},
                     {"total_bytes", total_bytes},
                     {"free_bytes", available_bytes & ~(kFreeStep - 1)},
                     {"removable", removable}};
}

std::vector<Disk> user_disks(std::vector<Disk> disks) {
  std::vector<Disk> kept;
  std::set<std::string> devices;
  for (auto& d : disks) {
    if (d.total_bytes < kMinDiskBytes || d.available_bytes > d.total_bytes) continue;
    if (pseudo_type(d.fs_type) || under_system_prefix(d.mount)) continue;
    // The first mount of a device stands for it.
    if (!d.device.empty() && !devices.insert(d.device).second) continue;
    kept.push_back(std::move(d));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Disk& a, const Disk& b) {
    return std::tuple(!system_root(a.mount), a.removable, std::string_view(a.mount)) <
           std::tuple(!system_root(b.mount), b.removable, std::string_view(b.mount));
  });
  if (kept.size() > kMaxDisks) kept.resize(kMaxDisks);
  return kept;
}

std::optional<Space> file_system_space(const std::string& mount) {
  struct statvfs st {};
  if (::statvfs(mount.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return Space{.total_bytes = st.f_blocks * unit, .available_bytes = st.f_bavail * unit};
}

json::Value read() { return read(System{}); }

json::Value read(const System& system) {
  json::Value out = json::Value::object();
  const fs::path& root = system.root;

  // The machine name as the kernel reports it, untrimmed.
  struct utsname names {};
  out["arch"] = ::uname(&names) == 0 ? text::from_utf8_lossy(names.machine) : std::string();

  // The operating system: its one-line description, else its name.
  auto release = read_file(root / "etc/os-release");
  if (!release) release = read_file(root / "usr/lib/os-release");
  const std::string os_release = release.value_or("");
  const std::string pretty = trimmed(os_release_value(os_release, "PRETTY_NAME").value_or(""));
  put_text(out, "os", pretty.empty() ? os_release_value(os_release, "NAME").value_or("") : pretty);
  put_text(out, "os_version", os_release_value(os_release, "VERSION_ID").value_or(""));
  put_text(out, "kernel", read_file(root / "proc/sys/kernel/osrelease").value_or(""));
  put_text(out, "hostname", read_file(root / "proc/sys/kernel/hostname").value_or(""));

  // The boot time, in whole minutes.
  std::istringstream stat(read_file(root / "proc/stat").value_or(""));
  for (std::string line; std::getline(stat, line);) {
    if (!line.starts_with("btime ")) continue;
    if (auto boot = number<std::int64_t>(std::string_view(line).substr(6)); boot && *boot > 0)
      out["booted_at"] = (*boot / kBootStepSeconds) * kBootStepSeconds;
  }

  // Processors and memory.
  const auto cpus = processors(read_file(root / "proc/cpuinfo").value_or(""));
  if (auto cores = physical_cores(cpus)) out["cores"] = *cores;
  std::istringstream meminfo(read_file(root / "proc/meminfo").value_or(""));
  for (std::string line; std::getline(meminfo, line);) {
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view v = text::trim(std::string_view(line).substr(9));
    if (v.ends_with("kB")) v = text::trim(v.substr(0, v.size() - 2));
    if (auto kib = number<std::uint64_t>(v); kib && *kib > 0) out["memory_bytes"] = *kib * 1024;
  }
  if (!cpus.empty()) {
    put_text(out, "cpu", cpus.front().model);
    out["threads"] = cpus.size();
  }

  // The disks a user keeps files on.
  json::Value disks = json::Value::array();
  for (const Disk& d : user_disks(mounted(system))) disks.push_back(d.json());
  out["disks"] = std::move(disks);
  return out;
}

namespace {

// The read, run to its end on the blocking pool; its result goes to whoever
// still waits for it.
boost::asio::awaitable<void> read_into(std::function<json::Value()> read, rt::OneshotSender<json::Value> tx) {
  try {
    auto job = [read = std::move(read)] { return read(); };
    (void)tx.send(co_await rt::spawn_blocking(std::move(job)));
  } catch (const std::exception& e) {
    logger()->info("inventory: the system read failed: {}", e.what());
  }
}

}  // namespace

boost::asio::awaitable<json::Value> report(Last& last, rt::Clock& clock, std::function<json::Value()> read) {
  auto [tx, rx] = rt::Oneshot<json::Value>::make();
  // Not waited for past the limit: the read goes on by itself and the runtime
  // ends it if the app quits first. Left to the runtime: it keeps only its
  // read and the sender, and the caller, the only one here that could own
  // it, is the one it outlives.
  rt::spawn(co_await boost::asio::this_coro::executor, read_into(std::move(read), std::move(tx)), "inventory-read")
      .detach();
  auto got = co_await rt::recv_within(clock, kReadLimit, rx);
  if (got && *got) {
    json::Value fresh = std::move(**got);
    {
      std::lock_guard lock(last.mu);
      last.value = fresh;
    }
    co_return fresh;
  }
  logger()->info("inventory: the system read did not finish, so the last one goes");
  std::optional<json::Value> kept;
  {
    std::lock_guard lock(last.mu);
    kept = last.value;
  }
  co_return kept.value_or(json::Value::object());
}

boost::asio::awaitable<json::Value> report(Last& last, System system, rt::Clock& clock) {
  return report(last, clock, [system = std::move(system)] { return read(system); });
}

}  // namespace quillory::inventory
