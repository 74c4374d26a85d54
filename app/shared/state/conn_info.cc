#include "app/shared/state/conn_info.h"

#include <limits>

namespace quillory::state {

ConnInfo ConnInfo::admitted(std::string peer, bool view_only, bool no_files,
                            std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  ConnInfo info;
  info.peer = std::move(peer);
  info.since_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  info.view_only = view_only;
  info.no_files = no_files;
  return info;
}

bool ConnInfo::set_view_only(bool on) {
  if (view_only == on) return false;
  view_only = on;
  if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
  return true;
}

}  // namespace quillory::state
