#include "desktop_helper/unix/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <variant>

#include "desktop_helper/unix/hex.h"

namespace quillory_desktop_helper::unix::client {

namespace {

// connect, send, read_reply; the connection closes on return.
std::expected<protocol::Reply, IoError> call(const std::filesystem::path& socket, const protocol::Request& request) {
  auto stream = connect(socket);
  if (!stream) return std::unexpected(stream.error());
  return ask(*stream, request);
}

std::expected<void, IoError> change(const std::filesystem::path& socket, const protocol::Request& request) {
  auto reply = call(socket, request);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace

std::expected<protocol::Reply, IoError> read_reply(const Stream& stream) {
  auto reply = recv<protocol::Reply>(stream, kReplyTimeout);
  if (!reply) return reply;
  if (const auto* err = std::get_if<protocol::Err>(&*reply)) {
    if (err->msg == protocol::kOtherUser) return std::unexpected(IoError::other_user(::getuid()));
    return std::unexpected(IoError::make(ErrorKind::Other, err->msg));
  }
  return reply;
}

std::expected<protocol::Reply, IoError> ask(const Stream& stream, const protocol::Request& request) {
  auto sent = send(stream, request);
  auto reply = read_reply(stream);
  if (!reply && !sent && !is_other_user(reply.error())) return std::unexpected(sent.error());
  return reply;
}

bool available(const std::filesystem::path& socket) {
  struct stat st{};
  return ::stat(socket.c_str(), &st) == 0;
}

std::expected<MachineInfo, IoError> machine_info(const std::filesystem::path& socket) {
  auto reply = call(socket, protocol::Request{protocol::MachineInfo{}});
  if (!reply) return std::unexpected(reply.error());
  if (auto* m = std::get_if<protocol::MachineState>(&*reply)) return std::move(*m);
  return std::unexpected(IoError::make(ErrorKind::Other, kUnexpectedAnswer));
}

std::expected<void, IoError> enroll(const std::string& server, const std::string& token, const std::string& user,
                                    bool host, const std::filesystem::path& socket) {
  return change(socket, protocol::Request{protocol::MachineEnroll{server, token, user, host}});
}

std::expected<void, IoError> set_host(bool on, const std::filesystem::path& socket) {
  return change(socket, protocol::Request{protocol::MachineHost{on}});
}

std::expected<void, IoError> unenroll(const std::filesystem::path& socket) {
  return change(socket, protocol::Request{protocol::MachineUnenroll{}});
}

std::expected<void, IoError> set_tunnels(std::vector<protocol::TunnelTarget> targets,
                                         const std::filesystem::path& socket) {
  return change(socket, protocol::Request{protocol::TunnelTargets{std::move(targets)}});
}

std::expected<MachineLease, IoError> MachineLease::take(const std::optional<Secret>& offer,
                                                       const std::filesystem::path& socket) {
  auto stream = connect(socket);
  if (!stream) return std::unexpected(stream.error());
  protocol::MachineLease request;
  if (offer) request.adopt = hex(offer->span());
  auto reply = ask(*stream, protocol::Request{std::move(request)});
  if (!reply) return std::unexpected(reply.error());
  const auto* key = std::get_if<protocol::MachineKey>(&*reply);
  if (key == nullptr) return std::unexpected(IoError::make(ErrorKind::Other, kUnexpectedAnswer));
  auto secret = from_hex(key->secret);
  if (!secret) return std::unexpected(IoError::make(ErrorKind::Other, kBadMachineKey));

  MachineLease lease;
  lease.flags_ = std::make_shared<Flags>();
  lease.secret_ = *secret;
  try {
    lease.keeper_ = quillory_base::rt::Thread(
        "machine-lease", [flags = lease.flags_, conn = std::make_shared<Stream>(std::move(*stream))](
                             std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any wake;
          std::expected<void, IoError> ended;
          for (;;) {
            {
              std::unique_lock lock(mu);
              wake.wait_for(lock, stop, kLeaseInterval, [] { return false; });
            }
            if (stop.stop_requested()) break;
            if (auto w = send(*conn, protocol::Request{protocol::State{}}); !w) {
              // The service may have ended the lease unasked, its answer saying why.
              auto told = read_reply(*conn);
              ended = std::unexpected(!told && is_other_user(told.error()) ? told.error() : w.error());
              break;
            }
            if (auto r = read_reply(*conn); !r) {
              ended = std::unexpected(r.error());
              break;
            }
          }
          if (!ended && is_other_user(ended.error())) flags->displaced.store(true);
          flags->alive.store(false);
          conn->reset();
        });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::os(e.code()));
  }
  return lease;
}

}  // namespace quillory_desktop_helper::unix::client
