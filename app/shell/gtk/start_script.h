#pragma once

// The start script of a secondary window: one global of the page set to a
// JSON value before the page's own scripts run.
//
//   spec.start_script = shell::start_script("__FILES__", json::write(page));
//   // window.__FILES__={"id":7,"peer":"Desk"};
//
// Thread: any (pure).

#include <string>
#include <string_view>

namespace quillory::shell {

// "window.<global>=<json>;" with U+2028 and U+2029 in `json` written as
// escapes: JSON text may hold them raw, script text of older engines may not.
// `json` must be JSON text written by the codec (those bytes then occur only
// inside strings); `global` a plain identifier of the caller's.
std::string start_script(std::string_view global, std::string_view json);

}  // namespace quillory::shell
