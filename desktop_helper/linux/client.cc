#include "desktop_helper/linux/client.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <variant>

#include "desktop_helper/unix/client.h"

namespace quillory_desktop_helper::linux::client {

namespace protocol = quillory_desktop_helper::protocol;
using unix::ErrorKind;
using unix::IoError;

namespace {

// Asks `state` until the lock ends; returns whether the service ended it.
bool poll_state(const unix::Stream& conn, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, kPollInterval, [] { return false; });
    }
    if (stop.stop_requested()) return false;
    if (!unix::send(conn, protocol::Request{protocol::State{}})) return false;
    auto reply = unix::client::read_reply(conn);
    if (!reply) return false;
    const auto* state = std::get_if<protocol::StateInfo>(&*reply);
    if (state == nullptr) return false;
    if (!state->alive) return true;
  }
}

}  // namespace

std::expected<PrivacyLock, IoError> PrivacyLock::take(const std::filesystem::path& socket) {
  auto stream = unix::connect(socket);
  if (!stream) return std::unexpected(stream.error());
  if (auto w = unix::send(*stream, protocol::Request{protocol::PrivacyLock{}}); !w) return std::unexpected(w.error());
  auto reply = unix::client::read_reply(*stream);
  if (!reply) return std::unexpected(reply.error());
  if (!std::holds_alternative<protocol::Ok>(*reply))
    return std::unexpected(IoError::make(ErrorKind::Other, unix::kUnexpectedAnswer));

  PrivacyLock lock;
  lock.flags_ = std::make_shared<Flags>();
  try {
    lock.poller_ = quillory_base::rt::Thread(
        "service-privacy",
        [flags = lock.flags_, conn = std::make_shared<unix::Stream>(std::move(*stream))](std::stop_token stop) {
          if (poll_state(*conn, stop)) flags->exited.store(true);
          flags->alive.store(false);
          conn->reset();
        });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::os(e.code()));
  }
  return lock;
}

}  // namespace quillory_desktop_helper::linux::client
