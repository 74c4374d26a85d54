// A stand-in session service for the test programs of the online loop: it
// drops the session. Weak, so that the real one wins once it is linked in;
// the tests that look at sessions pass their own through RunEnv::serve.

#include "desktop_helper/unix/host/session.h"

namespace quillory_desktop_helper::unix::host {

__attribute__((weak)) boost::asio::awaitable<void> serve_session(
    std::shared_ptr<Ctx>, quillory_core::connection::session::IncomingSession) {
  co_return;
}

}  // namespace quillory_desktop_helper::unix::host
