#pragma once

// The machine inventory of the device report: operating system, kernel,
// host name, boot time, processor, memory and the disks a user cares about,
// as one JSON object with its members in ascending key order.
//
//   card["inventory"] = co_await inventory::report(state.inventory, state.inventory_system);  // at most kReadLimit
//   json::Value now = inventory::read();                                 // blocks; never fails
//
// The figures come from the files of /proc, /sys and /etc/os-release under a
// root (the machine's "/" unless the System names a fixture tree) and the
// sizes of the mounted file systems from statvfs. Free
// space is rounded down to whole GiB and the boot time to whole minutes, so
// a card read twice a few seconds apart is the same card.
//
// Thread-safety: any thread. read() blocks (small file reads, statvfs);
// report() runs it on the blocking pool. A Last has its own mutex, held only
// to copy a value in or out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/short_names.h"

namespace quillory::inventory {

// A report waits this long for the system read, then goes with the last one.
inline constexpr std::chrono::seconds kReadLimit{3};
// Disks listed at most, after the choice of user_disks.
inline constexpr std::size_t kMaxDisks = 8;
// A smaller file system is no disk a user keeps files on.
inline constexpr std::uint64_t kMinDiskBytes = std::uint64_t{1} << 30;
// Free space is reported in whole steps of this size (the low 30 bits cleared).
inline constexpr std::uint64_t kFreeStep = std::uint64_t{1} << 30;
// The boot time is reported in whole minutes.
inline constexpr std::int64_t kBootStepSeconds = 60;

// One mounted file system as the reader lists it. The texts are UTF-8, with
// invalid sequences of the system's bytes replaced by U+FFFD.
struct Disk {
  std::string mount;
  std::string device;
  std::string fs_type;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool removable = false;
  bool operator==(const Disk&) const = default;

  // {"mount", "total_bytes", "free_bytes" (available, whole kFreeStep), "removable"}.
  json::Value json() const;
};

// The disks worth listing, in the reader's order: at least kMinDiskBytes with
// no more available than total, not a pseudo or image file system (proc,
// tmpfs, overlay, squashfs, … in any ASCII case), not mounted under a
// system prefix (/boot, /run/, /snap/, /var/lib/docker, …, "/run" itself
// included, /bootstrap too: a plain text prefix), and not a later mount of
// a device already kept (disks without a device name never count as
// duplicates). Then sorted stably: the system root ("/", or "C:\" in either
// case) first, fixed before removable, then by mount point bytewise; the
// first kMaxDisks.
std::vector<Disk> user_disks(std::vector<Disk> disks);

// The size of a mounted file system.
struct Space {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// statvfs of `mount`; none when it fails.
std::optional<Space> file_system_space(const std::string& mount);

// Where read() looks; the default is the machine itself.
struct System {
  // The files proc/, sys/ and etc/os-release (or usr/lib/os-release) are read
  // below this folder.
  std::filesystem::path root = "/";
  // The size of each mount point listed in proc/self/mounts.
  std::function<std::optional<Space>(const std::string& mount)> space = file_system_space;
};

// The inventory object of the installed system:
//   arch        the kernel's machine name (uname), always
//   os          PRETTY_NAME, else NAME of os-release (trimmed; absent when both are blank)
//   os_version  VERSION_ID of os-release
//   kernel      proc/sys/kernel/osrelease
//   hostname    proc/sys/kernel/hostname
//   booted_at   btime of proc/stat rounded down to kBootStepSeconds; absent when 0 or unread
//   cores       distinct (physical id, core id) pairs of proc/cpuinfo; absent when it has none
//   memory_bytes MemTotal of proc/meminfo; absent when 0
//   cpu         "model name" of the first processor of proc/cpuinfo; absent when blank
//   threads     the processors of proc/cpuinfo; absent when none
//   disks       Disk::json of user_disks of proc/self/mounts; always, maybe empty
// Texts trimmed, blank ones left out (arch excepted). Blocks; never fails.
// Without a System: the machine itself.
json::Value read();
json::Value read(const System& system);

// The last inventory read in time, for the reports whose read runs late;
// its owner's reports share it (the app's is its state's). Empty at start;
// only ever replaced.
struct Last {
  std::mutex mu;
  std::optional<json::Value> value;  // guarded by mu
};

// `read` on the blocking pool, waited for at most kReadLimit on `clock`. In
// time: the result, also kept in `last`. Late (or failed): the info line
// "inventory: the system read did not finish, so the last one goes" and a
// copy of `last`, or {} when it has none; the late read still finishes on
// the blocking pool and its result is dropped (`last` need not outlive it).
boost::asio::awaitable<json::Value> report(Last& last, quillory_base::rt::Clock& clock,
                                           std::function<json::Value()> read);
// The same with read(system) (a copy: the late read keeps it).
boost::asio::awaitable<json::Value> report(Last& last, System system,
                                           quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

}  // namespace quillory::inventory
