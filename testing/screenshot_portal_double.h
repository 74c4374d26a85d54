#pragma once

// A desktop portal that serves only the Screenshot interface, on a private
// session bus, for tests of code that asks the portal for a screenshot. It
// owns org.freedesktop.portal.Desktop, exports the Screenshot interface at
// /org/freedesktop/portal/desktop and answers each request on the request
// object that the caller's handle token names, as the published portal does.
//
//   auto bus = quillory_testing::DbusSession::start();
//   auto portal = quillory_testing::ScreenshotPortalDouble::start(bus->address());
//   ASSERT_TRUE(portal) << portal.error();
//   (*portal)->answer({.code = 0, .uri = "file:///tmp/shot.png"});
//   ... the code under test calls Screenshot ...
//   EXPECT_EQ((*portal)->calls().at(0).handle_token.empty(), false);
//
// Thread-safety: the double serves on a thread of its own; every member may
// be called from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quillory_testing {

class ScreenshotPortalDouble {
 public:
  // How the next requests are answered.
  struct Answer {
    std::uint32_t code = 0;  // the Response code: 0 success, 1 cancelled, 2 other
    std::string uri;         // given as "uri" with code 0
    bool silent = false;     // never answer: the owner does not look at the dialog
  };
  // One Screenshot call as it arrived.
  struct Call {
    std::string parent_window;
    std::string handle_token;  // empty when none was given
    bool modal = true;         // the portal's defaults when an option is absent
    bool interactive = false;
    std::string handle;  // the request object's path the answer went to
  };

  // Connects to the bus at `address`, takes the portal's name and serves.
  static std::expected<std::unique_ptr<ScreenshotPortalDouble>, std::string> start(
      const std::string& address);
  ~ScreenshotPortalDouble();
  ScreenshotPortalDouble(const ScreenshotPortalDouble&) = delete;
  ScreenshotPortalDouble& operator=(const ScreenshotPortalDouble&) = delete;

  void answer(Answer a);
  std::vector<Call> calls() const;
  // The request objects on which Close was called, in order.
  std::vector<std::string> closed() const;

  // Sends a Response for the request object `handle` from a connection other
  // than the portal's, addressed to the client that made the request (as a
  // stranger on the session bus could): success with `uri`.
  std::expected<void, std::string> forge_response(const std::string& handle, const std::string& uri) const;

  struct Impl;

 private:
  explicit ScreenshotPortalDouble(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillory_testing
