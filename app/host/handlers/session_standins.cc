#include "app/host/handlers/session_standins.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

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

struct Privacy {
  std::mutex mu;
  std::set<std::uint64_t> holders;  // guarded by mu
};
Privacy& privacy() {
  static Privacy p;
  return p;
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

void privacy_set(std::uint64_t sid, bool on) {
  auto& p = privacy();
  std::lock_guard lock(p.mu);
  if (on)
    p.holders.insert(sid);
  else
    p.holders.erase(sid);
}

void privacy_let_go(std::uint64_t sid) { privacy_set(sid, false); }

std::set<std::uint64_t> privacy_holders() {
  auto& p = privacy();
  std::lock_guard lock(p.mu);
  return p.holders;
}

void audit_host_privacy(std::uint64_t, bool) {}

void note_press() {}

}  // namespace quillory::host::handlers::session_standins
