#include "base/rt/broadcast.h"

namespace quillory_base::rt {

const char* to_string(BroadcastRecvError::Kind k) {
  switch (k) {
    case BroadcastRecvError::Closed:
      return "channel closed";
    case BroadcastRecvError::Lagged:
      return "receiver lagged";
  }
  return "unknown receive error";
}

}  // namespace quillory_base::rt
