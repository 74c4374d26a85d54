#include "desktop_helper/unix/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <variant>

namespace quillory_desktop_helper::unix::client {

namespace {

// connect, send, read_reply; the connection closes on return.
std::expected<protocol::Reply, IoError> call(const std::filesystem::path& socket, const protocol::Request& request) {
  auto stream = connect(socket);
  if (!stream) return std::unexpected(stream.error());
  if (auto w = send(*stream, request); !w) return std::unexpected(w.error());
  return read_reply(*stream);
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

}  // namespace quillory_desktop_helper::unix::client
