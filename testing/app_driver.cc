#include "testing/app_driver.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include <glib.h>

#include "testing/child.h"
#include "testing/eventually.h"

namespace quillory_testing {

using namespace std::chrono_literals;

AppDriver::AppDriver(AppDriverOptions options) : options_(std::move(options)) {
  socket_ = options_.dir / "page-driver.sock";
  output_ = options_.dir / "app-output.txt";
  std::filesystem::create_directories(options_.dir / "home");
}

AppDriver::~AppDriver() { stop(); }

std::vector<std::string> AppDriver::environment() const {
  std::vector<std::string> env = {"DISPLAY=" + options_.display,
                                  "DBUS_SESSION_BUS_ADDRESS=" + options_.bus,
                                  "PATH=/usr/bin:/bin",
                                  "NO_COLOR=1",
                                  "HOME=" + (options_.dir / "home").string(),
                                  "TMPDIR=" + options_.dir.string(),
                                  "QUILLORY_PAGE_DRIVER=" + socket_.string()};
  // A variable given in the options replaces the default of that name (the
  // program reads the first of a name, so a second would go unseen).
  for (const auto& extra : options_.env) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  return env;
}

pid_t AppDriver::spawn(const std::vector<std::string>& extra_args) const {
  std::vector<std::string> env = environment();
  std::vector<std::string> args = extra_args;
  args.insert(args.begin(), options_.exe);
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(output_.c_str(), "a", stdout);
    if (f == nullptr || dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(90);
    auto argv = exec_strings(args);
    auto envp = exec_strings(env);
    execve(argv[0], argv.data(), envp.data());
    _exit(91);
  }
  return pid;
}

std::expected<void, std::string> AppDriver::start(std::chrono::seconds limit) {
  if (auto launched = launch(); !launched) return launched;
  return booted(limit);
}

std::expected<void, std::string> AppDriver::launch() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(output_, ec);
  launched_at_ = ec ? 0 : size;
  pid_ = spawn(options_.args);
  if (pid_ < 0) return std::unexpected("fork failed");
  return {};
}

bool AppDriver::shown(std::chrono::seconds limit) const {
  // The page logs this once the main window is mapped (and again for each other window, with
  // its own label).
  static constexpr std::string_view kShown = "boot: the page showed the window window=main";
  return eventually(
      [&] {
        std::ifstream in(output_);
        in.seekg(static_cast<std::streamoff>(launched_at_));
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return text.find(kShown) != std::string::npos;
      },
      limit, 50ms);
}

std::expected<void, std::string> AppDriver::booted(std::chrono::seconds limit) {
  if (!eventually([&] { return connect_socket(); }, limit)) return std::unexpected("the page driver never answered");
  const bool done = eventually(
      [&] {
        auto a = script("main", "return document.documentElement.dataset.boot === 'done';");
        return a.value("ok", false);
      },
      limit, 100ms);
  if (!done) return std::unexpected("the main window never finished booting");
  return {};
}

bool AppDriver::connect_socket() {
  if (fd_ >= 0) return true;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void AppDriver::stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::optional<int> AppDriver::launch_again(const std::vector<std::string>& args, std::chrono::seconds limit) {
  const pid_t pid = spawn(args);
  if (pid < 0) return std::nullopt;
  int status = 0;
  if (eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return status;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::optional<int> AppDriver::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit, 10ms)) return std::nullopt;
  pid_ = -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return status;
}

nlohmann::json AppDriver::ask(const nlohmann::json& request, std::chrono::seconds limit) {
  if (fd_ < 0) return {{"err", "not connected"}};
  const std::string line = request.dump() + "\n";
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n <= 0) return {{"err", "the driver connection is gone"}};
    done += static_cast<size_t>(n);
  }
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (got.empty() || got.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {{"err", "no answer"}};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return {{"err", "the driver connection is gone"}};
    got.append(buf, static_cast<size_t>(n));
  }
  auto answer = nlohmann::json::parse(got, nullptr, false);
  return answer.is_discarded() ? nlohmann::json{{"err", "the answer is not JSON"}} : answer;
}

nlohmann::json AppDriver::script(const std::string& label, const std::string& body) {
  return ask({{"window", label}, {"script", body}});
}

std::string AppDriver::screenshot(const std::string& label) {
  auto answer = ask({{"window", label}, {"screenshot", true}});
  if (!answer.contains("ok")) return {};
  gsize n = 0;
  guchar* bytes = g_base64_decode(answer["ok"]["png"].get<std::string>().c_str(), &n);
  std::string png(reinterpret_cast<char*>(bytes), n);
  g_free(bytes);
  return png;
}

namespace {

template <class F>
bool with_display(const std::string& name, F&& f) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  int ev = 0, err = 0, major = 0, minor = 0;
  bool ok = XTestQueryExtension(d, &ev, &err, &major, &minor) && f(d);
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

}  // namespace

bool AppDriver::click(int x, int y, unsigned button) {
  return with_display(options_.display, [&](Display* d) {
    return XTestFakeMotionEvent(d, -1, x, y, CurrentTime) && XTestFakeButtonEvent(d, button, True, CurrentTime) &&
           XTestFakeButtonEvent(d, button, False, CurrentTime);
  });
}

bool AppDriver::drag(const std::vector<std::pair<int, int>>& path, int steps, unsigned button) {
  if (path.size() < 2 || steps < 1) return false;
  return with_display(options_.display, [&](Display* d) {
    bool ok = XTestFakeMotionEvent(d, -1, path[0].first, path[0].second, CurrentTime) &&
              XTestFakeButtonEvent(d, button, True, CurrentTime);
    for (std::size_t i = 1; ok && i < path.size(); ++i) {
      const auto [x0, y0] = path[i - 1];
      const auto [x1, y1] = path[i];
      for (int s = 1; ok && s <= steps; ++s) {
        ok = XTestFakeMotionEvent(d, -1, x0 + (x1 - x0) * s / steps, y0 + (y1 - y0) * s / steps, CurrentTime);
        // Each move its own event at the client, not one coalesced jump.
        XSync(d, False);
      }
    }
    return XTestFakeButtonEvent(d, button, False, CurrentTime) && ok;
  });
}

bool AppDriver::move(int x, int y) {
  return with_display(options_.display, [&](Display* d) { return XTestFakeMotionEvent(d, -1, x, y, CurrentTime); });
}

bool AppDriver::button(bool down, unsigned button) {
  return with_display(options_.display,
                      [&](Display* d) { return XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime); });
}

bool AppDriver::key(const std::string& keysym) {
  return with_display(options_.display, [&](Display* d) {
    KeySym sym = XStringToKeysym(keysym.c_str());
    if (sym == NoSymbol) return false;
    KeyCode code = XKeysymToKeycode(d, sym);
    return code != 0 && XTestFakeKeyEvent(d, code, True, CurrentTime) && XTestFakeKeyEvent(d, code, False, CurrentTime);
  });
}

}  // namespace quillory_testing
