// Any local program can connect to the sign-in listener: its bytes are read
// as a request head over a real loopback connection, then its request line
// is taken apart and judged. Nothing may crash, grow without bound or give a
// verdict outside its contract.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "app/shared/account/sso.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace {

using namespace quillory_base::short_names;
namespace sso = quillory::account::sso;
using tcp = asio::ip::tcp;

constexpr std::string_view kState = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";

void judge(std::string_view head) {
  auto line = sso::request_target(head);
  if (!line) return;
  if (line->second.empty() || line->second.front() != '/') __builtin_trap();
  const sso::RequestKind kind = sso::classify(line->first, line->second, kState);
  if (const auto* failed = std::get_if<sso::Failed>(&kind)) {
    if (!text::is_valid_utf8(failed->text) || text::count_scalars(failed->text) > sso::kFailedTextMax) __builtin_trap();
    (void)sso::page(failed->text);
  }
  if (const auto* code = std::get_if<sso::Code>(&kind)) {
    if (code->code.empty() || !text::is_valid_utf8(code->code)) __builtin_trap();
  }
}

// The bytes through a loopback connection into read_head.
void read_through_socket(std::string_view bytes) {
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket server = listener.accept();
  asio::async_write(client, asio::buffer(bytes), [&client](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
  });
  std::string buffer;
  bool complete = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        complete = co_await sso::read_head(server, buffer);
        server.close();  // a writer still sending fails now instead of waiting
      },
      asio::detached);
  io.run();
  if (buffer.size() > sso::kMaxHead + sso::kReadChunk) __builtin_trap();
  if (complete && text::is_valid_utf8(buffer)) judge(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (text::is_valid_utf8(bytes)) judge(bytes);
  read_through_socket(bytes);
  return 0;
}
