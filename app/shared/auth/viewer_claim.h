#pragma once

// What a viewer that came by a direct path, without an account device behind
// its key, says about itself on the LAN: the name and the grouped device id of
// the LAN announcement that carries the key the viewer proved. Nothing of it
// is verified: anyone on the LAN may announce any name and any id with a key,
// so it is shown as the viewer's claim, next to its address, never in place of
// the peer label that throttles and tables go by.
//
//   auth::ViewerClaim claim{.name = "vm", .device = "123 456 789"};
//   env.open_approval_window(id, peer, "wait", &claim);

#include <string>

namespace quillory::auth {

struct ViewerClaim {
  std::string name;    // the announced device name, as the LAN reader took it (at most 64 bytes)
  std::string device;  // the announced id in groups ("123 456 789"), empty when it announced none
  bool operator==(const ViewerClaim&) const = default;
};

}  // namespace quillory::auth
