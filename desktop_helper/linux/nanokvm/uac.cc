#include "desktop_helper/linux/nanokvm/uac.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "desktop_helper/linux/nanokvm/internal/files.h"
#include "desktop_helper/linux/nanokvm/pcm.h"
#include "desktop_helper/linux/nanokvm/update.h"

namespace quillory_desktop_helper::linux::nanokvm::uac {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::nanokvm::uac");
  return log;
}

rt::Clock& clock_of(const Gadget& gadget) { return gadget.clock != nullptr ? *gadget.clock : rt::system_clock(); }

// The system's text of errno in the "(os error N)" form of ALSA's errors.
std::string last_error_text() { return pcm::errno_text(-errno); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The controller to bind: the one the gadget is bound to, else the first
// the system lists.
std::optional<std::string> controller(const Gadget& gadget) {
  if (auto bound = read(gadget, kUdc); bound && !bound->empty()) return bound;
  std::error_code ec;
  for (fs::directory_iterator it(gadget.controllers, ec), end; !ec && it != end; it.increment(ec)) {
    return text::from_utf8_lossy(it->path().filename().native());
  }
  return std::nullopt;
}

std::expected<void, std::string> bind_to(const Gadget& gadget, const std::string& name) {
  std::expected<void, std::string> last;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    last = gadget.write(gadget.dir / kUdc, name);
    if (last) return last;
    rt::block_for(clock_of(gadget), kBindRetry);
  }
  return std::unexpected("bind: " + last.error());
}

bool link_present(const fs::path& link) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(link, ec)) || present(link);
}

// bind_to with the gadget as it is; when that is refused, the HID functions
// alone (see rebind).
std::expected<void, std::string> bind_keeping_hid(const Gadget& gadget, const std::string& name) {
  auto with_audio = bind_to(gadget, name);
  if (with_audio) return with_audio;
  const fs::path link = gadget.dir / kLink;
  if (!link_present(link) || ::unlink(link.c_str()) != 0) return with_audio;
  if (bind_to(gadget, name)) return with_audio;
  // Not the audio function's fault: the gadget goes back as it was.
  (void)::symlink((gadget.dir / kFunction).c_str(), link.c_str());
  return with_audio;
}

// The link and attribute steps between the unbind and the bind; the first
// error, if any.
std::optional<std::string> relink(const Gadget& gadget) {
  const fs::path link = gadget.dir / kLink;
  std::optional<std::string> error;
  if (link_present(link)) {
    if (::unlink(link.c_str()) != 0) error = "unlink: " + last_error_text();
  }
  if (!error) {
    static constexpr std::pair<const char*, const char*> kCapture[] = {
        {"c_chmask", "3"}, {"c_srate", "48000"}, {"c_ssize", "2"}};
    for (const auto& [name, value] : kCapture) {
      if (auto w = gadget.write(gadget.dir / kFunction / name, value); !w) {
        error = std::string(name) + ": " + w.error();
        break;
      }
    }
  }
  if (!link_present(link)) {
    if (::symlink((gadget.dir / kFunction).c_str(), link.c_str()) != 0 && !error) {
      error = "link: " + last_error_text();
    }
  }
  return error;
}

}  // namespace

std::expected<void, std::string> write_file(const fs::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error_text());
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  std::string error = n < 0 ? last_error_text() : std::string();
  ::close(fd);
  if (n < 0) return std::unexpected(error);
  return {};
}

bool audio_off() { return quillory_base::sys::env("QUILLORY_KVM_AUDIO") == std::optional<std::string_view>("0"); }

std::optional<std::string> read(const Gadget& gadget, std::string_view name) {
  std::ifstream in(gadget.dir / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string bytes = s.str();
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(text::trim(bytes));
}

bool mic_ready(const Gadget& gadget) {
  if (audio_off()) return false;
  if (!present(gadget.dir / kLink)) return false;
  return bound(gadget);
}

bool speaker_ready(const Gadget& gadget) {
  return mic_ready(gadget) && read(gadget, std::string(kFunction) + "/c_chmask") == std::optional<std::string>("3");
}

std::expected<void, std::string> add_speaker(const Gadget& gadget) {
  auto name = controller(gadget);
  if (!name) return std::unexpected(std::string("no USB device controller"));
  if (auto w = gadget.write(gadget.dir / kUdc, "\n"); !w) return std::unexpected("unbind: " + w.error());
  rt::block_for(clock_of(gadget), kUnbindSettle);
  auto error = relink(gadget);
  auto binding = bind_keeping_hid(gadget, *name);
  if (error) return std::unexpected(*error);
  return binding;
}

std::expected<void, std::string> rebind(const Gadget& gadget) {
  auto name = controller(gadget);
  if (!name) return std::unexpected(std::string("no USB device controller"));
  return bind_keeping_hid(gadget, *name);
}

bool bound(const Gadget& gadget) {
  auto udc = read(gadget, kUdc);
  return udc && !udc->empty();
}

bool linked(const Gadget& gadget) { return link_present(gadget.dir / kLink); }

void Backoff::failed(rt::Clock::time_point now, rt::Clock::duration limit) {
  wait = pending() ? std::min<rt::Clock::duration>(wait * 2, limit)
                   : std::min<rt::Clock::duration>(kRoundEvery, limit);
  due = now + wait;
}

bool load(const fs::path& state_dir) {
  std::ifstream in(state_dir / kStateFile, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  auto state = json::read<State>(s.str());
  return state && state->mic_turned_on;
}

void save(const fs::path& state_dir, const State& state) {
  (void)internal::replace_file(state_dir / kStateFile, json::write(state), fs::perms(0644));
}

namespace {

// Runs `job` (add_speaker or rebind) on the pool for blocking work; none when
// the job fails abnormally.
template <class Job>
boost::asio::awaitable<std::optional<std::expected<void, std::string>>> blocking(Job job) {
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Notes what a bind of this keeper left behind: an unbound gadget, or one
// bound without its audio function; `now` is when that was found.
void note(Repairs& repairs, const Gadget& gadget, rt::Clock::time_point now) {
  if (!bound(gadget)) {
    repairs.bind.failed(now, kRebindMax);
    logger()->warn("kvm: the USB gadget is unbound; the keyboard and mouse are away until it binds");
    return;
  }
  repairs.bind.clear();
  if (linked(gadget)) {
    repairs.audio.clear();
    return;
  }
  repairs.audio.failed(now, kReaddMax);
  logger()->warn("kvm: the USB gadget is bound without its audio function");
}

// The first step of a pass: an unbound gadget this keeper left is bound
// again once its wait is over. True when the pass ends here.
boost::asio::awaitable<bool> repair_binding(const Gadget& gadget, Repairs& repairs) {
  if (!repairs.bind.pending()) co_return false;
  if (bound(gadget)) {
    repairs.bind.clear();  // bound by someone else meanwhile
    co_return false;
  }
  if (!repairs.bind.ready(clock_of(gadget).now())) co_return true;
  auto done = co_await blocking([&gadget] { return rebind(gadget); });
  if (!done) co_return true;
  const auto now = clock_of(gadget).now();
  if (!bound(gadget)) {
    repairs.bind.failed(now, kRebindMax);
    logger()->warn("kvm: cannot bind the USB gadget error={}",
                   *done ? std::string("UDC stays empty") : done->error());
    co_return true;
  }
  logger()->info("kvm: the USB gadget is bound again");
  note(repairs, gadget, now);
  co_return true;
}

// The microphone setting of a gadget without the audio function.
boost::asio::awaitable<void> turn_on_mic(local::Local& board, const fs::path& state_dir) {
  if (load(state_dir)) co_return;
  auto on = co_await board.mic_enabled();
  if (!on) {
    logger()->warn("kvm: cannot read the NanoKVM microphone setting error={}", on.error());
    co_return;
  }
  if (!*on) {
    if (auto t = co_await board.toggle_mic(); !t) {
      logger()->warn("kvm: cannot turn on the NanoKVM microphone error={}", t.error());
      co_return;
    }
  }
  save(state_dir, State{.mic_turned_on = true});
  logger()->info("kvm: the NanoKVM microphone is on");
}

}  // namespace

boost::asio::awaitable<void> round(local::Local& board, const fs::path& state_dir, const Gadget& gadget,
                                   Repairs& repairs) {
  if (!present(gadget.dir)) co_return;
  if (co_await repair_binding(gadget, repairs)) co_return;
  // Never unbind under a running stream: the viewer's picture and input
  // pass through the same gadget.
  if (update::LIVE.load() != 0) co_return;
  if (!present(gadget.dir / kFunction)) {
    co_await turn_on_mic(board, state_dir);
    co_return;
  }
  if (repairs.audio.pending() && linked(gadget)) repairs.audio.clear();  // linked again by the board
  if (repairs.audio.pending()) {
    if (!repairs.audio.ready(clock_of(gadget).now())) co_return;
  } else if (speaker_ready(gadget) || !mic_ready(gadget)) {
    co_return;
  }
  auto added = co_await blocking([&gadget] { return add_speaker(gadget); });
  if (!added) co_return;
  if (*added) {
    logger()->info("kvm: the USB speaker is on");
  } else {
    logger()->warn("kvm: cannot add the USB speaker error={}", added->error());
  }
  note(repairs, gadget, clock_of(gadget).now());
}

boost::asio::awaitable<std::expected<void, std::string>> turn_on(local::Local& board, const fs::path& state_dir,
                                                                 const Gadget& gadget) {
  if (!present(gadget.dir)) co_return std::unexpected(std::string("no USB gadget"));
  auto on = co_await board.mic_enabled();
  if (!on) co_return std::unexpected(on.error());
  if (!*on) {
    if (auto t = co_await board.toggle_mic(); !t) co_return std::unexpected(t.error());
  }
  save(state_dir, State{.mic_turned_on = true});
  for (int i = 0; i < kFunctionPolls && !mic_ready(gadget); ++i) {
    co_await rt::sleep_for(clock_of(gadget), kFunctionPoll);
  }
  if (!mic_ready(gadget)) co_return std::unexpected(std::string("the NanoKVM did not add the USB audio function"));
  if (speaker_ready(gadget)) co_return std::expected<void, std::string>{};
  try {
    co_return co_await rt::spawn_blocking([&gadget] { return add_speaker(gadget); });
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

std::optional<rt::Thread> spawn(std::shared_ptr<local::Local> board, fs::path state_dir, Gadget gadget) {
  if (audio_off()) {
    logger()->info("kvm: the USB audio is off (QUILLORY_KVM_AUDIO=0)");
    return std::nullopt;
  }
  try {
    return rt::Thread("kvm-audio-keeper", [board = std::move(board), state_dir = std::move(state_dir),
                                           gadget = std::move(gadget)](std::stop_token stop) {
      std::optional<rt::Runtime> runtime;
      try {
        runtime.emplace(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "kvm-audio"});
      } catch (const std::exception&) {
        return;
      }
      auto loop = [](std::shared_ptr<local::Local> b, fs::path dir, Gadget g) -> boost::asio::awaitable<void> {
        Repairs repairs;
        for (;;) {
          co_await round(*b, dir, g, repairs);
          co_await rt::sleep_for(clock_of(g), kRoundEvery);
        }
      };
      auto task = rt::spawn(*runtime, loop(board, state_dir, gadget), "kvm-audio-keeper");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quillory_desktop_helper::linux::nanokvm::uac
