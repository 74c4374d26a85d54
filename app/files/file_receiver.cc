#include "app/files/file_receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quillory::files {

bool ReceivedTransfer::complete() const {
  std::uint64_t got = 0;
  std::uint32_t expect = 0;
  for (const auto& [index, data] : chunks) {
    if (index != expect++) return false;
    got += data.size();
  }
  return got == size;
}

std::vector<std::uint8_t> ReceivedTransfer::bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& [index, data] : chunks) out.insert(out.end(), data.begin(), data.end());
  return out;
}

FileReceiver::Began FileReceiver::begin(const wire::data::FileBegin& m) {
  open_.erase(m.id);
  if (m.size > kMaxBytes) return {};
  open_[m.id] = Open{.t = ReceivedTransfer{.name = m.name, .size = m.size, .chunks_announced = m.chunks}};
  return {.reply = std::nullopt, .announce = true};
}

FileReceiver::Chunked FileReceiver::chunk(wire::data::FileChunk m) {
  auto it = open_.find(m.id);
  if (it == open_.end()) return {};
  Open& o = it->second;
  const auto old = o.t.chunks.find(m.index);
  const std::uint64_t before = old == o.t.chunks.end() ? 0 : old->second.size();
  if (m.index >= o.t.chunks_announced || o.received - before + m.data.size() > o.t.size) {
    std::string name = std::move(o.t.name);
    open_.erase(it);
    return {.failed = std::move(name), .reply = std::nullopt};
  }
  o.received = o.received - before + m.data.size();
  o.t.chunks[m.index] = std::move(m.data);
  return {};
}

std::optional<std::uint64_t> FileReceiver::announced_bytes(std::uint32_t id) const {
  auto it = open_.find(id);
  if (it == open_.end() || it->second.t.size == 0) return std::nullopt;
  return it->second.t.size;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> FileReceiver::progress_due(std::uint32_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return std::nullopt;
  Open& o = it->second;
  if (o.received < o.reported + kProgressStep && !(o.received == o.t.size && o.reported < o.t.size)) {
    return std::nullopt;
  }
  o.reported = o.received;
  return std::pair{o.received, o.t.size};
}

FileReceiver::Ended FileReceiver::end(std::uint32_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return Unknown{};
  Open& o = it->second;
  Missing missing;
  for (std::uint32_t i = 0; i < o.t.chunks_announced; ++i) {
    if (!o.t.chunks.contains(i)) missing.chunks.push_back(i);
  }
  if (!missing.chunks.empty() && o.round < kMaxRounds) {
    missing.round = ++o.round;
    return missing;
  }
  ReceivedTransfer done = std::move(o.t);
  open_.erase(it);
  return done;
}

std::string FileReceiver::name_of(std::uint32_t id) const {
  auto it = open_.find(id);
  return it == open_.end() ? std::string() : it->second.t.name;
}

std::optional<SaveSlot> save_slot() {
  static std::atomic<std::size_t> taken{0};
  std::size_t now = taken.load();
  do {
    if (now >= kSaveSlots) return std::nullopt;
  } while (!taken.compare_exchange_weak(now, now + 1));
  return SaveSlot(std::shared_ptr<void>(nullptr, [](void*) { taken.fetch_sub(1); }));
}

std::optional<std::string> safe_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<std::string> save_received(const std::filesystem::path& dir, const ReceivedTransfer& t) {
  if (dir.empty()) return std::nullopt;
  const auto base = safe_file_name(t.name);
  if (!base) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto bytes = t.bytes();
  // Never replaces a file: "name", then "name (1)", "name (2)", …
  for (int n = 0; n < 1000; ++n) {
    const auto path = dir / (n == 0 ? *base : *base + " (" + std::to_string(n) + ")");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      at += static_cast<std::size_t>(w);
    }
    ::close(fd);
    if (at != bytes.size()) {
      std::filesystem::remove(path, ec);
      return std::nullopt;
    }
    return path.string();
  }
  return std::nullopt;
}

}  // namespace quillory::files
