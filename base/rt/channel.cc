#include "base/rt/channel.h"

namespace quillory_base::rt {

const char* to_string(SendError e) {
  switch (e) {
    case SendError::Closed:
      return "channel closed";
  }
  return "unknown send error";
}

const char* to_string(TrySendError e) {
  switch (e) {
    case TrySendError::Full:
      return "channel full";
    case TrySendError::Closed:
      return "channel closed";
  }
  return "unknown send error";
}

const char* to_string(TryRecvError e) {
  switch (e) {
    case TryRecvError::Empty:
      return "channel empty";
    case TryRecvError::Closed:
      return "channel closed";
  }
  return "unknown receive error";
}

}  // namespace quillory_base::rt
