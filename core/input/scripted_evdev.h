#pragma once

// The test stand-in for the input event devices: devices are added under a
// path of a directory of the test's choosing, with a name, ids and the codes
// they report; the test queues events on them, and sees their grab state.
// Each device polls readable through a pipe of its own, so the code under
// test polls it as it would a real one.
//
//   evdev::ScriptedDevices devices;
//   auto kbd = devices.add("/scripted/event0", {.name = "Keyboard", .keys = {KEY_A, KEY_ESC}});
//   kbd->push({{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}});   // also marks KEY_A held
//   EXPECT_TRUE(kbd->grabbed());
//   devices.remove("/scripted/event0");                         // unplugged
//
// Thread-safety: every member may be called from any thread; devices opened
// from it may outlive it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/input/evdev.h"

namespace quillory_core::input::evdev {

class ScriptedDevices final : public Devices {
 public:
  struct Spec {
    std::string name;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::set<std::uint16_t> keys = {};
    std::set<std::uint16_t> rels = {};
    std::set<std::uint16_t> abs = {};
  };

  // One scripted device, shared by the test and every open of it.
  class Handle {
   public:
    explicit Handle(Spec spec);
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Queues events; EV_KEY presses and releases also update the held keys.
    void push(const std::vector<Event>& events);
    // While on, reads fail with EIO.
    void fail_reads(bool on);
    // While on, grabs fail with EBUSY.
    void fail_grabs(bool on);
    // The device is gone: it polls hung up and reads fail with ENODEV.
    void hang_up();

    // Whether an open of it holds the grab now, and every grab call's argument so far.
    bool grabbed() const;
    std::vector<bool> grab_calls() const;
    // Opens of it so far, and how many are still open.
    int opens() const;
    int open_now() const;

    // For the devices opened from it (scripted_evdev.cc).
    struct Access;

   private:
    friend struct Access;
    friend class ScriptedDevices;
    const Spec spec_;
    mutable std::mutex mu_;  // guards everything below
    std::vector<Event> queued_;
    std::set<std::uint16_t> held_;
    std::vector<bool> grab_calls_;
    bool grabbed_ = false;
    bool fail_reads_ = false;
    bool fail_grabs_ = false;
    bool gone_ = false;
    int opens_ = 0;
    int open_now_ = 0;
    int read_fd_ = -1;
    int write_fd_ = -1;
  };

  // Adds a device at `path` (listed under its parent directory, after those
  // added before). Replaces one already at that path.
  std::shared_ptr<Handle> add(const std::string& path, Spec spec);
  // Takes the path out of the listing and hangs the device up.
  void remove(const std::string& path);
  // Opens of `path` fail with EACCES while on.
  void refuse_open(const std::string& path, bool on);
  // Listings of every directory fail with ENOENT while on.
  void fail_listing(bool on);

  std::expected<std::vector<std::string>, std::error_code> list(const std::string& dir) override;
  std::expected<std::unique_ptr<Device>, std::error_code> open(const std::string& path) override;

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<Handle> handle;
    bool refused = false;
  };
  std::mutex mu_;  // guards entries_, fail_listing_
  std::vector<Entry> entries_;
  bool fail_listing_ = false;
};

}  // namespace quillory_core::input::evdev
