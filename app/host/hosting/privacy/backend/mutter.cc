#include "app/host/hosting/privacy/backend/mutter.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gio/gio.h>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/dbus/bus.h"
#include "desktop_helper/linux/client.h"
#include "desktop_helper/unix/client.h"

namespace quillory::host::privacy::backend::mutter {

namespace {

namespace dbus = quillory_core::dbus;
using guard::Guard;
using guard::Ramp;
using guard::Saved;
using quillory_desktop_helper::linux::client::PrivacyLock;
using Channel = std::vector<std::uint16_t>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::privacy::backend::mutter");
  return log;
}

// The period of the passes: a changed ramp goes black again, and a new
// monitor is taken, within about this.
constexpr std::chrono::milliseconds kPass{250};
// How long a start waits for the run's first report (the service's lock and
// the bus come first).
constexpr std::chrono::milliseconds kStartWait{10000};

constexpr const char kName[] = "org.gnome.Mutter.DisplayConfig";
constexpr const char kPath[] = "/org/gnome/Mutter/DisplayConfig";
constexpr const char kIface[] = "org.gnome.Mutter.DisplayConfig";
constexpr const char kNoGamma[] = "no CRTC with a gamma";
constexpr const char kNoSerial[] = "GetResources: no serial";
constexpr const char kGrabLost[] = "the service closed the input grab";

// The display configuration object on one bus connection.
struct Proxy {
  dbus::Bus bus;
};

struct Resources {
  std::uint32_t serial = 0;
  std::vector<std::uint32_t> crtcs;
};

struct Channels {
  Channel red, green, blue;
};

using VariantPtr = dbus::VariantPtr;

// One call of the display configuration, bounded by kCallLimit.
asio::awaitable<std::expected<VariantPtr, std::string>> invoke(const Proxy& proxy, const char* method, GVariant* args) {
  auto reply = co_await rt::timeout(kCallLimit, dbus::call(proxy.bus, kName, kPath, kIface, method, args));
  if (!reply) co_return std::unexpected(std::string(method) + ": Mutter did not answer");
  if (!*reply) co_return std::unexpected(reply->error());
  co_return std::move((*reply)->body);
}

asio::awaitable<std::expected<Proxy, std::string>> proxy() {
  auto bus = co_await dbus::connect_session();
  if (!bus) co_return std::unexpected(bus.error());
  co_return Proxy{std::move(*bus)};
}

bool is_u32(GVariant* v) { return g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32); }

// The serial and the CRTC ids of GetResources, read by the reply's own
// signature: member 1 the serial, member 2 the CRTCs (each a structure
// whose first member is its id).
asio::awaitable<std::expected<Resources, std::string>> resources(const Proxy& proxy) {
  auto body = co_await invoke(proxy, "GetResources", nullptr);
  if (!body) co_return std::unexpected(body.error());
  GVariant* tuple = body->get();
  if (!g_variant_is_container(tuple) || g_variant_n_children(tuple) < 1) co_return std::unexpected(std::string(kNoSerial));
  VariantPtr serial(g_variant_get_child_value(tuple, 0));
  if (!is_u32(serial.get())) co_return std::unexpected(std::string(kNoSerial));
  Resources out{.serial = g_variant_get_uint32(serial.get()), .crtcs = {}};
  if (g_variant_n_children(tuple) < 2) co_return out;
  VariantPtr list(g_variant_get_child_value(tuple, 1));
  if (!g_variant_is_of_type(list.get(), G_VARIANT_TYPE_ARRAY)) co_return out;
  const gsize n = g_variant_n_children(list.get());
  for (gsize i = 0; i < n; ++i) {
    VariantPtr crtc(g_variant_get_child_value(list.get(), i));
    if (!g_variant_is_of_type(crtc.get(), G_VARIANT_TYPE_TUPLE) || g_variant_n_children(crtc.get()) < 1) continue;
    VariantPtr id(g_variant_get_child_value(crtc.get(), 0));
    if (is_u32(id.get())) out.crtcs.push_back(g_variant_get_uint32(id.get()));
  }
  co_return out;
}

Channel read_channel(GVariant* tuple, gsize index) {
  VariantPtr array(g_variant_get_child_value(tuple, index));
  gsize n = 0;
  const auto* data = static_cast<const std::uint16_t*>(g_variant_get_fixed_array(array.get(), &n, sizeof(std::uint16_t)));
  return Channel(data, data + n);
}

// The CRTC's three channels; none (silently) for any failure or an empty red.
asio::awaitable<std::optional<Channels>> get_gamma(const Proxy& proxy, std::uint32_t serial, std::uint32_t crtc) {
  auto body = co_await invoke(proxy, "GetCrtcGamma", g_variant_new("(uu)", serial, crtc));
  if (!body || !g_variant_is_of_type(body->get(), G_VARIANT_TYPE("(aqaqaq)"))) co_return std::nullopt;
  Channels out{read_channel(body->get(), 0), read_channel(body->get(), 1), read_channel(body->get(), 2)};
  if (out.red.empty()) co_return std::nullopt;
  co_return out;
}

GVariant* channel_value(const Channel& c) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT16, c.data(), c.size(), sizeof(std::uint16_t));
}

asio::awaitable<std::expected<void, std::string>> set_gamma(const Proxy& proxy, std::uint32_t serial,
                                                            std::uint32_t crtc, const Channel& red,
                                                            const Channel& green, const Channel& blue) {
  GVariant* args = g_variant_new("(uu@aq@aq@aq)", serial, crtc, channel_value(red), channel_value(green),
                                 channel_value(blue));
  auto body = co_await invoke(proxy, "SetCrtcGamma", args);
  if (!body) co_return std::unexpected(body.error());
  if (!g_variant_is_of_type(body->get(), G_VARIANT_TYPE_UNIT))
    co_return std::unexpected(std::string("SetCrtcGamma: an unexpected reply"));
  co_return std::expected<void, std::string>{};
}

// One pass: saves each CRTC not seen before (the guard hears of it before it
// goes black) and writes black where the gamma is not black. The number of
// CRTCs whose gamma could be read, or the first error (the CRTCs after it
// wait for the next pass).
asio::awaitable<std::expected<std::size_t, std::string>> blacken(const Proxy& proxy, Saved& saved, Guard& guard) {
  auto res = co_await resources(proxy);
  if (!res) co_return std::unexpected(res.error());
  std::size_t count = 0;
  for (std::uint32_t crtc : res->crtcs) {
    auto channels = co_await get_gamma(proxy, res->serial, crtc);
    if (!channels) continue;
    ++count;
    if (!saved.has(crtc)) {
      saved.ramps.push_back(Ramp::original(crtc, channels->red, channels->green, channels->blue));
      guard.update(saved);  // the run's own worker: it may block on the marker and the guard's pipe
    }
    if (guard::is_black(channels->red, channels->green, channels->blue)) continue;
    const Channel zeros(channels->red.size(), 0);
    auto set = co_await set_gamma(proxy, res->serial, crtc, zeros, zeros, zeros);
    if (!set) co_return std::unexpected(set.error());
  }
  co_return count;
}

// Puts the saved ramps back on the CRTCs still listed.
asio::awaitable<void> put_back(const Proxy& proxy, const Saved& saved) {
  auto res = co_await resources(proxy);
  if (!res) co_return;
  for (const auto& ramp : saved.ramps) {
    const auto crtc = static_cast<std::uint32_t>(ramp.crtc);
    if (std::find(res->crtcs.begin(), res->crtcs.end(), crtc) == res->crtcs.end()) continue;
    auto set = co_await set_gamma(proxy, res->serial, crtc, ramp.red, ramp.green, ramp.blue);
    if (!set) logger()->warn("privacy mode: the gamma did not come back (error: {}, crtc: {})", set.error(), crtc);
  }
}

// The run on its runtime, once the service holds the local input: the
// first pass reports, then a pass every kPass until the stop flag.
asio::awaitable<void> body(const Stop& stop, Reporter& reporter, const Notices& notices, const PrivacyLock& lock,
                           const std::filesystem::path& guard_program) {
  auto made = co_await proxy();
  if (!made) {
    reporter.report(std::unexpected(made.error()));
    co_return;
  }
  const Proxy& p = *made;

  // Save and blacken every CRTC, or undo it all and say why.
  guard::LIVE = true;
  Saved saved{.kind = guard::Kind::Mutter, .display = "", .ramps = {}};
  Guard guard = Guard::start(guard_program);
  auto first = co_await blacken(p, saved, guard);
  if (!first || *first == 0) {
    co_await put_back(p, saved);
    guard.finish();
    guard::LIVE = false;
    reporter.report(std::unexpected(first ? std::string(kNoGamma) : first.error()));
    co_return;
  }
  reporter.report({});

  // Keep it black, and tell control once when the service's lock ends.
  bool reported = false;
  for (;;) {
    if (stop.requested()) break;
    co_await rt::sleep_for(kPass);
    if (!reported && lock.exited()) {
      reported = true;
      notices.local_exit();
    } else if (!reported && !lock.is_alive()) {
      reported = true;
      notices.backend_lost(kGrabLost);
    }
    auto pass = co_await blacken(p, saved, guard);
    if (!pass) logger()->debug("privacy mode: Mutter gamma (error: {})", pass.error());
  }

  // Give the gamma back.
  co_await put_back(p, saved);
  guard.finish();
  guard::LIVE = false;
}

// A runtime of the calling thread's own: one worker for the bus replies and
// timers, one blocking thread for the connect.
std::expected<std::unique_ptr<rt::Runtime>, std::string> own_runtime() {
  try {
    return std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "privacy"});
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

// The body of the "privacy-mutter" thread.
void run(const Stop& stop, Reporter& reporter, const Notices& notices, const std::filesystem::path& guard_program) {
  std::lock_guard run_lock(guard::RUN);
  auto runtime = own_runtime();
  if (!runtime) return reporter.report(std::unexpected(runtime.error()));
  auto lock = PrivacyLock::take();  // from here on the service holds the local input
  if (!lock) return reporter.report(std::unexpected("the service cannot grab the input (" + lock.error().message() + ")"));
  (*runtime)->block_on(body(stop, reporter, notices, *lock, guard_program));
  // The lock goes first (its poller stops and the service lets the input
  // go), then the runtime, then RUN.
}

asio::awaitable<bool> probe() {
  auto p = co_await proxy();
  if (!p) co_return false;
  auto res = co_await resources(*p);
  if (!res) co_return false;
  for (std::uint32_t crtc : res->crtcs)
    if (co_await get_gamma(*p, res->serial, crtc)) co_return true;
  co_return false;
}

asio::awaitable<void> put_back_record(Saved saved) {
  auto p = co_await proxy();
  if (!p) co_return;
  co_await put_back(*p, saved);
}

}  // namespace

std::expected<void, std::string> start(Run run) {
  return start_thread(run, "privacy-mutter", kStartWait,
                      [notices = run.notices, program = run.guard_program](const Stop& stop, Reporter& reporter) {
                        mutter::run(stop, reporter, notices, program);
                      });
}

bool available() {
  if (!quillory_desktop_helper::unix::client::available()) return false;
  auto runtime = own_runtime();
  if (!runtime) return false;
  return (*runtime)->block_on(probe());
}

void restore_saved(const Saved& saved) {
  auto runtime = own_runtime();
  if (!runtime) return;
  (*runtime)->block_on(put_back_record(saved));
}

}  // namespace quillory::host::privacy::backend::mutter
