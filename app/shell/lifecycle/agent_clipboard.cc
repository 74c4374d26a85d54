#include "app/shell/lifecycle/agent_clipboard.h"

#include <string>
#include <utility>

#include "app/shared/clipboard/os.h"
#include "app/shell/gtk/main_thread_async.h"
#include "app/viewer/io_cmds/clipboard.h"

namespace quillory::lifecycle {

namespace {

// The tools' seams call these coroutines, which keep `main` and `clipboard`
// in their own frames rather than in the seam's captures.
// The main-thread jobs are named before they are awaited: g++ 12 destroys a
// lambda temporary of a co_await expression twice, and a job that owns the
// text (a std::string capture) was freed twice.
boost::asio::awaitable<std::expected<std::string, std::string>> read_on_main(std::shared_ptr<shell::MainThread> main,
                                                                             clipboard::os::Clipboard& clipboard) {
  // On the main thread a copy in a window of this app is GTK's to answer.
  auto job = [&clipboard] { return io_cmds::read_clipboard_text(clipboard); };
  auto read = co_await shell::on_main(*main, std::move(job));
  if (!read) co_return std::unexpected(std::string("clipboard read failed: the app is closing"));
  co_return std::move(*read);
}

boost::asio::awaitable<std::expected<void, std::string>> write_on_main(std::shared_ptr<shell::MainThread> main,
                                                                       clipboard::os::Clipboard& clipboard,
                                                                       std::string text) {
  auto job = [&clipboard, text = std::move(text)] { return clipboard::os::put_text(clipboard, text); };
  auto written = co_await shell::on_main(*main, std::move(job));
  if (!written) co_return std::unexpected(std::string("clipboard write failed: the app is closing"));
  co_return std::move(*written);
}

}  // namespace

void use_app_clipboard(agent::App& tools, std::shared_ptr<shell::MainThread> main,
                       clipboard::os::Clipboard& clipboard) {
  tools.read_clipboard = [main, clipboard = &clipboard] { return read_on_main(main, *clipboard); };
  tools.write_clipboard = [main, clipboard = &clipboard](std::string text) {
    return write_on_main(main, *clipboard, std::move(text));
  };
}

}  // namespace quillory::lifecycle
