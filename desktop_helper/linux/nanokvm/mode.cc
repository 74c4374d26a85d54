// The --kvm mode: start-up in a fixed order, then the calling thread parks.
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "desktop_helper/linux/nanokvm/internal/log.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "base/version.h"
#include "desktop_helper/linux/nanokvm.h"
#include "desktop_helper/linux/nanokvm/agent.h"
#include "desktop_helper/linux/nanokvm/backend.h"
#include "desktop_helper/linux/nanokvm/update.h"
#include "desktop_helper/unix/host/api.h"
#include "desktop_helper/unix/host/supervisor.h"
#include "desktop_helper/unix/machine.h"

namespace quillory_desktop_helper::linux::nanokvm {

using internal::logger;

namespace {

// The machine key's first digits, enough to tell boards apart in a log.
constexpr std::size_t kMachineDigits = 16;

[[noreturn]] void park() {
  for (;;) ::pause();
}

}  // namespace

std::string host_name_for(const Config& config, const fs::path& hostname_file) {
  if (auto name = text::trim(config.name); !name.empty()) return std::string(name);
  std::ifstream in(hostname_file, std::ios::binary);
  if (in) {
    std::ostringstream all;
    all << in.rdbuf();
    const std::string content = all.str();
    if (auto name = text::trim(content); !name.empty()) return std::string(name);
  }
  return kDefaultHostName;
}

std::expected<void, std::string> run(const fs::path& dir, Devices devices) {
  if (::geteuid() != 0) return std::unexpected(std::string(unix::kMustBeRoot));
  auto opened = unix::Machine::open(dir);
  if (!opened) return std::unexpected(opened.error().message());
  std::shared_ptr<unix::Machine> machine = std::move(*opened);
  auto config = load(dir);
  if (!config)
    return std::unexpected("no NanoKVM account in " + (dir / kConfigFile).string() + " (" + config.error() +
                           "); run `quillory-service kvm-setup`");
  const std::string host_name = host_name_for(*config);
  auto board = std::make_shared<local::Local>(config->user, config->password);
  const uac::Gadget gadget = audio_gadget(devices);
  auto backend = std::make_shared<NanoKvmBackend>(host_name, board, devices);
  auto hosting = std::make_shared<std::atomic<bool>>(false);
  const quillory_base::rt::Thread supervisor =
      unix::host::spawn_supervisor(machine, hosting, backend, unix::host::api::http_account());
  const auto audio_keeper = uac::spawn(board, dir, gadget);
  const auto link = agent::spawn(machine, board, std::move(devices));
  const auto updater = update::spawn(dir);
  logger()->info("kvm: ready version={} machine={} enrolled={}", quillory_base::kVersion,
                 machine->public_hex().substr(0, kMachineDigits), machine->enrollment().has_value());
  park();
}

}  // namespace quillory_desktop_helper::linux::nanokvm
