#pragma once

// A private X server for tests. Its display number is claimed through the X
// server's lock file, so tests never collide on one, even from separate
// network namespaces.
//
//   auto x = quillory_testing::Xvfb::start();
//   ASSERT_TRUE(x) << x.error();
//   setenv("DISPLAY", x->display().c_str(), 1);

#include <expected>
#include <string>
#include <vector>

#include "testing/child.h"

namespace quillory_testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of `geometry` (WxHxDepth) and waits until it
  // accepts clients. Listens on its Unix socket only. `extra` goes on the
  // server's command line (e.g. {"-extension", "XTEST"} to leave one out).
  static std::expected<Xvfb, std::string> start(const std::string& geometry = "1280x720x24",
                                                const std::vector<std::string>& extra = {});

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  Xvfb(Child child, std::string display) : child_(std::move(child)), display_(std::move(display)) {}
  Child child_;
  std::string display_;
};

// A private D-Bus session bus, for code that talks to desktop services.
//
//   auto bus = quillory_testing::DbusSession::start();
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
class DbusSession {
 public:
  static std::expected<DbusSession, std::string> start();
  const std::string& address() const { return address_; }

 private:
  DbusSession(Child child, std::string address) : child_(std::move(child)), address_(std::move(address)) {}
  Child child_;
  std::string address_;
};

// Starts a private X server and session bus for a test suite, owned by the
// caller through the two pointers (delete both in TearDownTestSuite).
std::expected<void, std::string> start_desktop(Xvfb*& xvfb, DbusSession*& bus);

}  // namespace quillory_testing
