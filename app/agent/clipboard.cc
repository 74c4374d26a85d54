#include "app/agent/clipboard.h"

#include "app/io_cmds/clipboard.h"
#include "app/shell/main_thread_async.h"

namespace quillory::agent {

void use_app_clipboard(App& app, std::shared_ptr<quillory::shell::MainThread> main) {
  app.read_clipboard = [main]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    auto read = co_await quillory::shell::on_main(*main, [] { return io_cmds::read_clipboard_text(); });
    if (!read) co_return std::unexpected(std::string("clipboard read failed: the app is closing"));
    co_return std::move(*read);
  };
  app.write_clipboard = [main](std::string text) -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto written =
        co_await quillory::shell::on_main(*main, [text = std::move(text)] { return io_cmds::write_clipboard_text(text); });
    if (!written) co_return std::unexpected(std::string("clipboard write failed: the app is closing"));
    co_return std::move(*written);
  };
}

}  // namespace quillory::agent
