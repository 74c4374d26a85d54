#pragma once

// The desktop's notification service on a private session bus, for tests of
// code that shows notifications: it owns org.freedesktop.Notifications,
// serves Notify at /org/freedesktop/Notifications and keeps every call.
//
//   auto bus = quillory_testing::DbusSession::start();
//   auto notes = quillory_testing::NotificationDouble::start(bus->address());
//   ASSERT_TRUE(notes) << notes.error();
//   ... the code under test shows a notification ...
//   EXPECT_EQ((*notes)->calls().at(0).summary, "Desk is offline");
//
// Thread-safety: the double serves on a thread of its own; every member may
// be called from any thread.

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quillory_testing {

class NotificationDouble {
 public:
  struct Call {
    std::string app_name;
    std::string summary;
    std::string body;
  };

  // Connects to the bus at `address`, takes the service's name and serves.
  static std::expected<std::unique_ptr<NotificationDouble>, std::string> start(const std::string& address);
  ~NotificationDouble();
  NotificationDouble(const NotificationDouble&) = delete;
  NotificationDouble& operator=(const NotificationDouble&) = delete;

  std::vector<Call> calls() const;
  // Refuses every Notify from now on with a D-Bus error (true) or serves again.
  void set_refuse(bool on);

  struct Impl;

 private:
  explicit NotificationDouble(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillory_testing
