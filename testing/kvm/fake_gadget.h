#pragma once

// A folder in place of the board's USB gadget configfs, for tests of the
// NanoKVM audio: g0 with its UDC file and, as asked, the audio function
// (capture mask `chmask`) linked into configuration 1, and a controller
// list holding "ctrl.0". Its Gadget runs on a manual clock and records
// every write; binds can be refused a number of times.
//
//   quillory_testing::kvm::FakeGadget g(true, "ctrl.0\n", "1");
//   g.refuse_binds = 4;
//   uac::add_speaker(g.gadget);          // the test moves g.clock
//
// Thread-safety: writes are recorded under the mutex; the rest is set up
// before the code under test runs.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rt/clock.h"
#include "desktop_helper/linux/nanokvm/uac.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory_testing::kvm {

struct FakeGadget {
  explicit FakeGadget(bool function = true, std::string udc = "ctrl.0\n", std::string chmask = "0\n") {
    std::filesystem::create_directories(root.path() / "g0/configs/c.1");
    std::filesystem::create_directories(root.path() / "udc/ctrl.0");
    put_file(root.path() / "g0/UDC", udc);
    if (function) {
      std::filesystem::create_directories(root.path() / "g0/functions/uac2.usb0");
      for (auto name : {"c_srate", "c_ssize", "p_chmask"}) put_file(fn() / name, "0\n");
      put_file(fn() / "c_chmask", chmask);
      std::filesystem::create_symlink(fn(), link());
    }
    gadget.dir = root.path() / "g0";
    gadget.controllers = root.path() / "udc";
    gadget.clock = &clock;
    gadget.write = [this](const std::filesystem::path& file, std::string_view bytes) -> std::expected<void, std::string> {
      std::lock_guard lock(mu);
      writes.emplace_back(file.lexically_relative(gadget.dir).string(), std::string(bytes));
      if (file.filename() == "UDC" && bytes != "\n" && refuse_binds > 0) {
        --refuse_binds;
        return std::unexpected(std::string("Device or resource busy (os error 16)"));
      }
      return quillory_desktop_helper::linux::nanokvm::uac::write_file(file, bytes);
    };
  }
  std::filesystem::path fn() const { return root.path() / "g0/functions/uac2.usb0"; }
  std::filesystem::path link() const { return root.path() / "g0/configs/c.1/uac2.usb0"; }
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mu);
    return writes;
  }

  quillory_testing::TempDir root;
  quillory_base::rt::ManualClock clock;
  quillory_desktop_helper::linux::nanokvm::uac::Gadget gadget;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> writes;  // guarded by mu
  int refuse_binds = 0;                                     // guarded by mu
};

}  // namespace quillory_testing::kvm
