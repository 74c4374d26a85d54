#pragma once

// For client tests: a scripted service on a socket of the (root) test, which
// serves one connection from a list of raw JSON replies; and the listening
// socket and frame reading it is made of, for services of a test's own.
//
//   ScriptedService service(R"({"r":"ok"})", {R"({"r":"ok"})", ""});
//   auto lock = linux::client::PrivacyLock::take(service.path());
//   service.requests()   // the request texts received so far

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/short_names.h"
#include "desktop_helper/unix/socket.h"
#include "testing/temp_dir.h"

namespace quillory_desktop_helper::testing {

using namespace std::chrono_literals;

// A socket listening at `path` (backlog 4); an empty Stream when it cannot be
// bound or cannot listen. The file stays when the Stream goes.
inline unix::Stream listen_at(const fs::path& path) {
  unix::Stream s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 4) != 0)
    return unix::Stream();
  return s;
}

// The text of the next frame a client sent on `s` (its length in four bytes
// of host order, then the JSON); nothing when the client closed first or the
// frame is longer than 4096 bytes.
inline std::optional<std::string> read_frame(const unix::Stream& s) {
  std::uint32_t n = 0;
  if (::recv(s.get(), &n, 4, MSG_WAITALL) != 4 || n > 4096) return std::nullopt;
  std::string body(n, '\0');
  if (::recv(s.get(), body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return std::nullopt;
  return body;
}

// One connection: answers the first request with `first` (raw JSON,
// or nothing when empty: it then closes), then each later request with the
// next of `later` ("" closes the connection); keeps every request text.
class ScriptedService {
 public:
  ScriptedService(std::string first, std::deque<std::string> later = {}) {
    listener_ = listen_at(path());
    EXPECT_TRUE(listener_);
    done_ = std::async(std::launch::async, [this, first = std::move(first), later = std::move(later)]() mutable {
      unix::Stream conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string reply = first;
      for (;;) {
        auto text = read_frame(conn);
        if (!text) return;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(*text);
        }
        if (reply.empty() || !unix::send_text(conn, reply)) return;
        answered_++;
        if (later.empty()) {
          reply.clear();
        } else {
          reply = later.front();
          later.pop_front();
        }
      }
    });
  }
  ~ScriptedService() {
    if (done_.valid()) {
      if (done_.wait_for(0s) != std::future_status::ready) (void)unix::connect(path());
      done_.wait();
    }
  }
  fs::path path() const { return dir_.path() / "desktop.sock"; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int answered() const { return answered_.load(); }
  void wait_closed() { done_.wait(); }

 private:
  quillory_testing::TempDir dir_;
  unix::Stream listener_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> answered_{0};
  std::future<void> done_;
};

}  // namespace quillory_desktop_helper::testing
