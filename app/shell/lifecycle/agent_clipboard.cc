#include "app/shell/lifecycle/agent_clipboard.h"

#include <string>
#include <utility>

#include "app/shared/clipboard/os.h"
#include "app/shell/gtk/main_thread_async.h"
#include "app/viewer/io_cmds/clipboard.h"

namespace quillory::lifecycle {

// The main-thread jobs are named before they are awaited: g++ 12 destroys a
// lambda temporary of a co_await expression twice, and a job that owns the
// text (a std::string capture) was freed twice.
void use_app_clipboard(agent::App& tools, std::shared_ptr<shell::MainThread> main) {
  tools.read_clipboard = [main]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    // On the main thread a copy in a window of this app is GTK's to answer.
    auto job = [] { return io_cmds::read_clipboard_text(); };
    auto read = co_await shell::on_main(*main, std::move(job));
    if (!read) co_return std::unexpected(std::string("clipboard read failed: the app is closing"));
    co_return std::move(*read);
  };
  tools.write_clipboard = [main](std::string text) -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto job = [text = std::move(text)] { return clipboard::os::put_text(text); };
    auto written = co_await shell::on_main(*main, std::move(job));
    if (!written) co_return std::unexpected(std::string("clipboard write failed: the app is closing"));
    co_return std::move(*written);
  };
}

}  // namespace quillory::lifecycle
