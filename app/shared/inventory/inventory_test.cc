#include "app/shared/inventory/inventory.h"

#include <sys/utsname.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/short_names.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

namespace inventory = quillory::inventory;
using namespace quillory_base::short_names;
using inventory::Disk;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

Disk disk(std::string mount, std::string device = "", std::string type = "ext4", std::uint64_t total = 100 * kGiB,
          std::uint64_t available = 10 * kGiB, bool removable = false) {
  return Disk{std::move(mount), std::move(device), std::move(type), total, available, removable};
}

std::vector<std::string> mounts_of(const std::vector<Disk>& disks) {
  std::vector<std::string> out;
  for (const auto& d : disks) out.push_back(d.mount);
  return out;
}

TEST(UserDisks, WhatIsKept) {
  struct Case {
    const char* name;
    Disk d;
    bool kept;
  } cases[] = {
      {"exactly 1 GiB", disk("/a", "", "ext4", kGiB, 0), true},
      {"one byte less", disk("/a", "", "ext4", kGiB - 1, 0), false},
      {"more free than total", disk("/a", "", "ext4", kGiB, kGiB + 1), false},
      {"all of it free", disk("/a", "", "ext4", kGiB, kGiB), true},
      {"tmpfs", disk("/a", "", "tmpfs"), false},
      {"TMPFS like tmpfs", disk("/a", "", "TMPFS"), false},
      {"overlay", disk("/a", "", "overlay"), false},
      {"squashfs", disk("/a", "", "squashfs"), false},
      {"fuse.snapfuse", disk("/a", "", "fuse.snapfuse"), false},
      {"Fuse.Portal", disk("/a", "", "Fuse.Portal"), false},
      {"fuse.sshfs is a disk", disk("/a", "", "fuse.sshfs"), true},
      {"/run itself", disk("/run"), false},
      {"/run/user/1000", disk("/run/user/1000"), false},
      {"/running", disk("/running"), true},
      {"/boot", disk("/boot"), false},
      {"/boot/efi", disk("/boot/efi"), false},
      {"/bootstrap (a plain prefix)", disk("/bootstrap"), false},
      {"/snap", disk("/snap"), false},
      {"/snapshots", disk("/snapshots"), true},
      {"/var/lib/docker/overlay", disk("/var/lib/docker/overlay"), false},
      {"/var/lib/dockerd (a plain prefix)", disk("/var/lib/dockerd"), false},
      {"/proc", disk("/proc"), false},
      {"/dev", disk("/dev"), false},
      {"/sys/fs", disk("/sys/fs"), false},
      {"/home", disk("/home"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inventory::user_disks({c.d}).size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(UserDisks, TheFirstMountOfADeviceWinsAndTheOrder) {
  const std::vector<Disk> listed = {
      disk("/srv", "/dev/sdb1"),
      disk("/media/usb", "/dev/sdc1", "vfat", 32 * kGiB, kGiB, true),
      disk("/home", "/dev/sda2"),
      disk("/srv/again", "/dev/sdb1"),  // a bind mount of a device already kept
      disk("/", "/dev/sda1"),
      disk("/net/a", ""),  // no device name: never a duplicate
      disk("/net/b", ""),
      disk("/data", "/dev/sdd1"),
      disk("/aaa", "/dev/sde1", "exfat", 64 * kGiB, kGiB, true),
  };
  EXPECT_EQ(mounts_of(inventory::user_disks(listed)),
            (std::vector<std::string>{"/", "/data", "/home", "/net/a", "/net/b", "/srv", "/aaa", "/media/usb"}));
}

TEST(UserDisks, NineGiveEightAndTheRootIsFirst) {
  std::vector<Disk> listed;
  for (int i = 9; i >= 1; --i) listed.push_back(disk("/d" + std::to_string(i)));
  listed.push_back(disk("C:\\", "", "ntfs"));
  const auto kept = inventory::user_disks(listed);
  EXPECT_EQ(mounts_of(kept), (std::vector<std::string>{"C:\\", "/d1", "/d2", "/d3", "/d4", "/d5", "/d6", "/d7"}));
  EXPECT_EQ(mounts_of(inventory::user_disks({disk("/b"), disk("c:\\"), disk("/a")})),
            (std::vector<std::string>{"c:\\", "/a", "/b"}));
  EXPECT_EQ(mounts_of(inventory::user_disks({disk("/b"), disk("D:\\"), disk("/a")})),
            (std::vector<std::string>{"/a", "/b", "D:\\"}));
}

TEST(DiskJson, FreeSpaceInWholeGiB) {
  const Disk d = disk("/home", "/dev/sda2", "ext4", 500 * kGiB + 123, 3 * kGiB + kGiB - 1, true);
  EXPECT_EQ(d.json().dump(), R"({"free_bytes":3221225472,"mount":"/home","removable":true,"total_bytes":536870912123})");
}

// A machine's files under a fixture root.
class Machine {
 public:
  Machine() {
    put("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    put("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    put("proc/sys/kernel/hostname", "  desk-7 \n");
    put("proc/stat", "cpu  1 2 3\nintr 5\nbtime 1700000123\nprocesses 9\n");
    put("proc/meminfo", "MemTotal:       16314252 kB\nMemFree:         1000 kB\n");
    std::string cpuinfo;
    for (int p = 0; p < 4; ++p) {
      cpuinfo += "processor\t: " + std::to_string(p) + "\nmodel name\t: Example CPU @ 3.00GHz  \nphysical id\t: 0\n"
                 "core id\t\t: " + std::to_string(p / 2) + "\n\n";
    }
    put("proc/cpuinfo", cpuinfo);
    put("proc/self/mounts",
        "/dev/sda1 / ext4 rw 0 0\n"
        "proc /proc proc rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "/dev/sda2 /home/Ann\\040Files ext4 rw 0 0\n"
        "/dev/sdb1 /media/usb vfat rw 0 0\n"
        "/dev/sda2 /srv/bind ext4 rw 0 0\n"
        "/dev/sda3 /boot ext4 rw 0 0\n"
        "/dev/sdc1 /mnt/\\377bad ext4 rw 0 0\n");
    // The removable flag lives with the disk; a partition's entry is a link
    // to a folder below it.
    put("sys/devices/pci0/block/sdb/removable", "1\n");
    fs::create_directories(root() / "sys/devices/pci0/block/sdb/sdb1");
    put("sys/devices/pci0/block/sda/removable", "0\n");
    fs::create_directories(root() / "sys/devices/pci0/block/sda/sda1");
    fs::create_directories(root() / "sys/class/block");
    fs::create_symlink("../../devices/pci0/block/sdb/sdb1", root() / "sys/class/block/sdb1");
    fs::create_symlink("../../devices/pci0/block/sda/sda1", root() / "sys/class/block/sda1");
    space["/"] = {200 * kGiB, 50 * kGiB + 17};
    space["/home/Ann Files"] = {900 * kGiB, 100 * kGiB};
    space["/media/usb"] = {32 * kGiB, 2 * kGiB};
    space["/srv/bind"] = {900 * kGiB, 100 * kGiB};
    space["/boot"] = {2 * kGiB, kGiB};
    space["/mnt/\xff" "bad"] = {10 * kGiB, kGiB};
  }

  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::trunc) << content;
  }
  const fs::path& root() const { return dir_.path(); }
  inventory::System system() {
    return {.root = root(), .space = [this](const std::string& m) -> std::optional<inventory::Space> {
              auto it = space.find(m);
              if (it == space.end()) return std::nullopt;
              return it->second;
            }};
  }

  std::map<std::string, inventory::Space> space;

 private:
  quillory_testing::TempDir dir_;
};

std::string machine_name() {
  struct utsname u {};
  ::uname(&u);
  return u.machine;
}

TEST(InventoryRead, TheFixtureMachine) {
  Machine m;
  const json::Value got = inventory::read(m.system());
  json::Value want = {
      {"arch", machine_name()},
      {"os", "Debian GNU/Linux 12 (bookworm)"},
      {"os_version", "12"},
      {"kernel", "6.1.0-18-amd64"},
      {"hostname", "desk-7"},
      {"booted_at", 1700000100},
      {"cores", 2},
      {"memory_bytes", 16314252ull * 1024},
      {"cpu", "Example CPU @ 3.00GHz"},
      {"threads", 4},
      {"disks",
       {{{"mount", "/"}, {"total_bytes", 200 * kGiB}, {"free_bytes", 50 * kGiB}, {"removable", false}},
        {{"mount", "/home/Ann Files"}, {"total_bytes", 900 * kGiB}, {"free_bytes", 100 * kGiB}, {"removable", false}},
        {{"mount", "/mnt/\xef\xbf\xbd" "bad"}, {"total_bytes", 10 * kGiB}, {"free_bytes", kGiB}, {"removable", false}},
        {{"mount", "/media/usb"}, {"total_bytes", 32 * kGiB}, {"free_bytes", 2 * kGiB}, {"removable", true}}}},
  };
  EXPECT_EQ(got, want) << got.dump(2);
}

// The choice of disks as a machine's mount table and sizes give it.
TEST(InventoryRead, TheDisksOfAFixtureMachine) {
  Machine m;
  m.put("proc/self/mounts",
        "/dev/sdz1 /tiny ext4 rw 0 0\n"
        "/dev/sdz2 /just1g ext4 rw 0 0\n"
        "none /scratch TMPFS rw 0 0\n"
        "/dev/sdz3 /run ext4 rw 0 0\n"
        "/dev/sdz4 /run/user/1000 ext4 rw 0 0\n"
        "/dev/sdz5 /running ext4 rw 0 0\n"
        "/dev/sdz6 /bootstrap ext4 rw 0 0\n"
        "/dev/sdb1 /media/usb vfat rw 0 0\n"
        "/dev/sdz5 /running/again ext4 rw 0 0\n"
        "/dev/sdy1 /d1 ext4 rw 0 0\n/dev/sdy2 /d2 ext4 rw 0 0\n/dev/sdy3 /d3 ext4 rw 0 0\n"
        "/dev/sdy4 /d4 ext4 rw 0 0\n/dev/sdy5 /d5 ext4 rw 0 0\n/dev/sdy6 /d6 ext4 rw 0 0\n"
        "/dev/sda1 / ext4 rw 0 0\n");
  m.space.clear();
  m.space["/tiny"] = {kGiB - 1, 0};
  m.space["/just1g"] = {kGiB, 0};
  for (const char* mount : {"/scratch", "/run", "/run/user/1000", "/running", "/bootstrap", "/media/usb",
                            "/running/again", "/d1", "/d2", "/d3", "/d4", "/d5", "/d6", "/"})
    m.space[mount] = {8 * kGiB, kGiB};
  const auto mounts_read = [&] {
    const json::Value got = inventory::read(m.system());
    std::vector<std::string> out;
    for (const auto& d : got["disks"]) out.push_back(d["mount"].get<std::string>());
    return out;
  };
  auto mounts = mounts_read();
  // Ten disks qualify (/running once, /just1g at exactly 1 GiB); sorted with
  // the root first and the removable one last, eight fit.
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/d1", "/d2", "/d3", "/d4", "/d5", "/d6", "/just1g"}));
  m.put("proc/self/mounts", "/dev/sdb1 /media/usb vfat rw 0 0\n/dev/sdz5 /running ext4 rw 0 0\n");
  EXPECT_EQ(mounts_read(), (std::vector<std::string>{"/running", "/media/usb"}));
}

TEST(InventoryRead, WhatIsMissingIsLeftOut) {
  Machine m;
  m.put("etc/os-release", "PRETTY_NAME=\"  \"\nNAME=' Plain OS '\n");
  m.put("proc/sys/kernel/hostname", " \n");
  m.put("proc/stat", "btime 0\n");
  m.put("proc/meminfo", "MemTotal: 0 kB\n");
  m.put("proc/cpuinfo", "processor : 0\nmodel name :   \n\nprocessor : 1\n");  // no core ids, a blank brand
  m.put("proc/self/mounts", "");
  const json::Value got = inventory::read(m.system());
  EXPECT_EQ(got, json::Value({{"arch", machine_name()},
                              {"os", "Plain OS"},
                              {"kernel", "6.1.0-18-amd64"},
                              {"threads", 2},
                              {"disks", json::Value::array()}}))
      << got.dump(2);

  m.put("proc/cpuinfo", "");  // no processor entries
  fs::remove(m.root() / "etc/os-release");
  fs::remove(m.root() / "proc/stat");
  const json::Value bare = inventory::read(m.system());
  EXPECT_FALSE(bare.contains("cpu") || bare.contains("threads") || bare.contains("os") || bare.contains("booted_at"))
      << bare.dump();
}

TEST(InventoryRead, TheMachineItself) {
  const json::Value got = inventory::read();
  EXPECT_EQ(got["arch"], machine_name());
  EXPECT_TRUE(got["disks"].is_array());
  EXPECT_LE(got["disks"].size(), inventory::kMaxDisks);
}

// Each owner's reports read the system it names, and keep their own last one.
TEST(InventoryReport, EachOwnersReportsReadItsOwnSystem) {
  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  rt::ManualClock clock;
  Machine a, b;
  a.put("etc/os-release", "PRETTY_NAME=\"First OS\"\n");
  b.put("etc/os-release", "PRETTY_NAME=\"Second OS\"\n");
  inventory::Last last_a, last_b;
  const json::Value from_a = runtime.block_on(inventory::report(last_a, a.system(), clock));
  const json::Value from_b = runtime.block_on(inventory::report(last_b, b.system(), clock));
  EXPECT_EQ(from_a["os"], "First OS");
  EXPECT_EQ(from_b["os"], "Second OS");
  EXPECT_EQ(from_a, inventory::read(a.system()));
  std::scoped_lock lock(last_a.mu, last_b.mu);
  EXPECT_EQ(last_a.value, from_a);
  EXPECT_EQ(last_b.value, from_b);
}

// A reader that blocks until the test lets it go. A read let go finishes on its
// blocking thread after the test has dropped it, perhaps after the test has
// ended: the reader's state lives as long as the read that uses it.
class SlowReader {
 public:
  explicit SlowReader(json::Value result) : state_(std::make_shared<State>(std::move(result))) {}
  std::function<json::Value()> fn() {
    return [state = state_] {
      std::unique_lock lock(state->mu);
      state->started = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
      return state->result;
    };
  }
  void wait_started() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [this] { return state_->started; });
  }
  void release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    explicit State(json::Value r) : result(std::move(r)) {}
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool released = false;
    const json::Value result;
  };
  std::shared_ptr<State> state_;
};

TEST(InventoryReport, ALateReadGivesTheLastOneInTime) {
  auto logs = quillory_testing::capture_logs("quillory::inventory");
  logs->take();
  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  rt::ManualClock clock;
  inventory::Last last;
  const auto late_report = [&](inventory::Last& of, SlowReader& slow) {
    auto task = rt::spawn(runtime, inventory::report(of, clock, slow.fn()), "report");
    slow.wait_started();
    EXPECT_TRUE(clock.wait_for_timers(1));
    clock.advance(inventory::kReadLimit);
    return task.block();
  };

  // The first report of the run: nothing read in time yet.
  SlowReader first(json::Value{{"cpu", "late"}});
  EXPECT_EQ(late_report(last, first), json::Value::object());
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"inventory: the system read did not finish, so the last one goes"}));
  first.release();  // it finishes now, and is dropped

  const json::Value in_time{{"cpu", "fast"}, {"disks", json::Value::array()}};
  EXPECT_EQ(runtime.block_on(inventory::report(last, clock, [&] { return in_time; })), in_time);
  EXPECT_TRUE(logs->take().empty());

  SlowReader again(json::Value{{"cpu", "late again"}});
  EXPECT_EQ(late_report(last, again), in_time);
  again.release();
  {
    std::lock_guard lock(last.mu);
    EXPECT_EQ(last.value, in_time);
  }

  // A read that fails counts as late.
  auto failing = [] () -> json::Value { throw std::runtime_error("sysfs went away"); };
  EXPECT_EQ(runtime.block_on(inventory::report(last, clock, failing)), in_time);

  // Another owner's reports keep their own: its first late one has nothing yet.
  inventory::Last other;
  SlowReader other_late(json::Value{{"cpu", "late elsewhere"}});
  EXPECT_EQ(late_report(other, other_late), json::Value::object());
  other_late.release();
  std::lock_guard lock(other.mu);
  EXPECT_FALSE(other.value);
}

}  // namespace
