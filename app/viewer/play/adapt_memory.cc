#include "app/viewer/play/adapt_memory.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/shared/state/app_file.h"
#include "app/shared/state/state.h"
#include "base/short_names.h"
#include "core/fsutil.h"

namespace quillory::play::adapt_memory {
namespace {

// Whole seconds since 1970 of the clock's wall time; none before 1970.
std::optional<std::uint64_t> wall_seconds(const rt::Clock& clock) {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

}  // namespace

std::filesystem::path memory_file() { return state::app_file(kFileName); }

Memory load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto parsed = json::read<Memory>(text.str());
  if (!parsed) return {};
  return std::move(*parsed);
}

std::optional<std::uint32_t> hint(const std::filesystem::path& file, std::string_view peer,
                                  const rt::Clock& clock) {
  const Memory memory = load(file);
  const auto it = memory.find(std::string(peer));
  if (it == memory.end() || it->second.kbps == 0) return std::nullopt;
  const std::optional<std::uint64_t> now = wall_seconds(clock);
  if (now) {
    const std::uint64_t age = it->second.at > *now ? 0 : *now - it->second.at;
    if (age >= kHintAgeLimit) return std::nullopt;
  }
  return it->second.kbps;
}

std::optional<std::uint32_t> hint(std::string_view peer) {
  return hint(memory_file(), peer, rt::system_clock());
}

void remember(std::mutex& writers, const std::filesystem::path& file, std::string_view peer,
              std::uint32_t kbps, const rt::Clock& clock) {
  const std::uint64_t now = wall_seconds(clock).value_or(0);
  if (peer.empty() || kbps == 0) return;
  std::lock_guard lock(writers);
  Memory memory = load(file);
  memory[std::string(peer)] = Entry{kbps, now};
  if (now >= kKeepAgeLimit)
    std::erase_if(memory, [&](const auto& e) { return e.second.at < now - kKeepAgeLimit; });
  const auto text = json::try_write(memory, {.pretty = true});
  if (!text) return;
  (void)quillory_core::fsutil::write_private_atomic(file, *text);
}

void remember(state::AppState& state, std::string_view peer, std::uint32_t kbps) {
  remember(state.adapt_memory_mu, memory_file(), peer, kbps, rt::system_clock());
}

}  // namespace quillory::play::adapt_memory
