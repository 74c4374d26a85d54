#include "testing/input/scripted_devices.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace quillory_testing {

namespace uinput = quillory_core::input::uinput;

namespace {
struct OpenFile {
  std::string entry;
  bool grabbed = false;
  bool unplugged = false;
  std::deque<input_event> queue;
};
}  // namespace

struct ScriptedDevices::State {
  explicit State(std::string d) : dir(std::move(d)) {}
  const std::string dir;
  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::map<std::string, EvdevDescription> plugged;
  std::vector<std::weak_ptr<OpenFile>> files;
  std::map<std::string, int> opens;
  int lists = 0;

  std::vector<std::shared_ptr<OpenFile>> files_of(const std::string& entry) {
    std::vector<std::shared_ptr<OpenFile>> out;
    std::erase_if(files, [](const auto& w) { return w.expired(); });
    for (const auto& w : files)
      if (auto f = w.lock(); f && f->entry == entry) out.push_back(f);
    return out;
  }
};

namespace {

input_event key_event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event e;
  std::memset(&e, 0, sizeof e);
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}

class ScriptedFile final : public uinput::DeviceFile {
 public:
  ScriptedFile(std::shared_ptr<ScriptedDevices::State> state, std::shared_ptr<OpenFile> file)
      : state_(std::move(state)), file_(std::move(file)) {}
  // Closing drops the grab, as the kernel does.
  ~ScriptedFile() override {
    std::lock_guard lock(state_->mu);
    file_->grabbed = false;
  }

  std::error_code ioctl(unsigned long request, unsigned long value) override {
    std::lock_guard lock(state_->mu);
    if (request != EVIOCGRAB) return std::make_error_code(std::errc::inappropriate_io_control_operation);
    if (file_->unplugged) return std::make_error_code(std::errc::no_such_device);
    if (value == 0) {
      if (!file_->grabbed) return std::make_error_code(std::errc::invalid_argument);
      file_->grabbed = false;
      return {};
    }
    auto it = state_->plugged.find(file_->entry);
    if (it != state_->plugged.end() && it->second.refuse_grab) return std::make_error_code(std::errc::device_or_resource_busy);
    for (const auto& other : state_->files_of(file_->entry))
      if (other->grabbed) return std::make_error_code(std::errc::device_or_resource_busy);
    file_->grabbed = true;
    return {};
  }
  std::error_code ioctl(unsigned long, std::span<const std::byte>) override {
    return std::make_error_code(std::errc::inappropriate_io_control_operation);
  }
  bool write(std::span<const std::byte>) override { return false; }
  std::error_code ioctl_read(unsigned long request, std::span<std::byte> out) override {
    std::lock_guard lock(state_->mu);
    auto it = state_->plugged.find(file_->entry);
    if (file_->unplugged || it == state_->plugged.end()) return std::make_error_code(std::errc::no_such_device);
    return evdev_answer(it->second, request, out);
  }
  std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) override {
    std::lock_guard lock(state_->mu);
    if (file_->unplugged) return std::unexpected(std::make_error_code(std::errc::no_such_device));
    std::size_t n = 0;
    while (!file_->queue.empty() && out.size() - n >= sizeof(input_event)) {
      std::memcpy(out.data() + n, &file_->queue.front(), sizeof(input_event));
      file_->queue.pop_front();
      n += sizeof(input_event);
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return n;
  }
  const std::shared_ptr<OpenFile>& file() const { return file_; }

 private:
  std::shared_ptr<ScriptedDevices::State> state_;
  std::shared_ptr<OpenFile> file_;
};

}  // namespace

ScriptedDevices::ScriptedDevices(std::string dir) : state_(std::make_shared<State>(std::move(dir))) {}

std::expected<std::unique_ptr<uinput::DeviceFile>, std::error_code> ScriptedDevices::open(const std::string& path) {
  std::lock_guard lock(state_->mu);
  const std::string prefix = state_->dir + "/";
  if (!path.starts_with(prefix)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const std::string entry = path.substr(prefix.size());
  state_->opens[entry]++;
  if (!state_->plugged.contains(entry)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto file = std::make_shared<OpenFile>();
  file->entry = entry;
  state_->files.push_back(file);
  return std::make_unique<ScriptedFile>(state_, std::move(file));
}

std::expected<std::vector<std::string>, std::error_code> ScriptedDevices::list(const std::string& dir) {
  std::lock_guard lock(state_->mu);
  state_->lists++;
  state_->cv.notify_all();
  if (dir != state_->dir) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::vector<std::string> names{"by-id", "mice"};  // what else a real directory holds
  for (const auto& [entry, spec] : state_->plugged) names.push_back(entry);
  return names;
}

void ScriptedDevices::poll(std::span<uinput::DeviceFile* const> files, std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<OpenFile>> watched;
  for (auto* f : files)
    if (auto* s = dynamic_cast<ScriptedFile*>(f)) watched.push_back(s->file());
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] {
    for (const auto& f : watched)
      if (!f->queue.empty() || f->unplugged) return true;
    return false;
  });
}

void ScriptedDevices::plug(EvdevDescription spec) {
  std::lock_guard lock(state_->mu);
  const std::string entry = spec.entry;
  state_->plugged[entry] = std::move(spec);
}

void ScriptedDevices::unplug(const std::string& entry) {
  std::lock_guard lock(state_->mu);
  state_->plugged.erase(entry);
  for (const auto& f : state_->files_of(entry)) f->unplugged = true;
  state_->cv.notify_all();
}

void ScriptedDevices::hold(const std::string& entry, std::uint16_t key, bool down) {
  std::lock_guard lock(state_->mu);
  auto it = state_->plugged.find(entry);
  if (it == state_->plugged.end()) return;
  auto& held = it->second.held;
  std::erase(held, key);
  if (down) held.push_back(key);
}

void ScriptedDevices::press(const std::string& entry, std::uint16_t key, std::int32_t value) {
  std::lock_guard lock(state_->mu);
  for (const auto& f : state_->files_of(entry)) {
    f->queue.push_back(key_event(EV_KEY, key, value));
    f->queue.push_back(key_event(EV_SYN, SYN_REPORT, 0));
  }
  state_->cv.notify_all();
}

bool ScriptedDevices::grabbed(const std::string& entry) const {
  std::lock_guard lock(state_->mu);
  for (const auto& f : state_->files_of(entry))
    if (f->grabbed) return true;
  return false;
}

int ScriptedDevices::open_files(const std::string& entry) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->files_of(entry).size());
}

int ScriptedDevices::opens(const std::string& entry) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->opens.find(entry);
  return it == state_->opens.end() ? 0 : it->second;
}

int ScriptedDevices::lists() const {
  std::lock_guard lock(state_->mu);
  return state_->lists;
}

}  // namespace quillory_testing
