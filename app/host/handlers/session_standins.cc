#include "app/host/handlers/session_standins.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include "app/audit_watch/audit_watch.h"

namespace quillory::host::handlers::session_standins {

namespace {

struct Noted {
  std::mutex mu;
  std::optional<std::string> text;  // guarded by mu
};
Noted& noted() {
  static Noted n;
  return n;
}

}  // namespace

void note_text(const std::string& text) {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  n.text = text;
}

std::optional<std::string> noted_text() {
  auto& n = noted();
  std::lock_guard lock(n.mu);
  return n.text;
}

void audit_host_privacy(std::uint64_t sid, bool on) { audit_watch::host_privacy(sid, on); }

void note_press() {}

}  // namespace quillory::host::handlers::session_standins
