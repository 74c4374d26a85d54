#include "core/input/scripted_evdev.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quillory_core::input::evdev {

struct ScriptedDevices::Handle::Access {
  static std::expected<std::vector<Event>, std::error_code> read(Handle& h) {
    std::lock_guard lock(h.mu_);
    if (h.gone_) return std::unexpected(std::error_code(ENODEV, std::generic_category()));
    char drain[256];
    while (::read(h.read_fd_, drain, sizeof drain) > 0) {
    }
    if (h.fail_reads_) return std::unexpected(std::error_code(EIO, std::generic_category()));
    return std::exchange(h.queued_, {});
  }
  static std::error_code grab(Handle& h, bool on) {
    std::lock_guard lock(h.mu_);
    h.grab_calls_.push_back(on);
    if (h.gone_) return std::error_code(ENODEV, std::generic_category());
    if (h.fail_grabs_) return std::error_code(EBUSY, std::generic_category());
    h.grabbed_ = on;
    return {};
  }
  static std::vector<std::uint16_t> held(Handle& h) {
    std::lock_guard lock(h.mu_);
    return {h.held_.begin(), h.held_.end()};
  }
  static void closed(Handle& h) {
    std::lock_guard lock(h.mu_);
    --h.open_now_;
    h.grabbed_ = false;  // closing ends a grab
  }
  static const Spec& spec(Handle& h) { return h.spec_; }
  static int fd(Handle& h) { return h.read_fd_; }
};

namespace {

using Access = ScriptedDevices::Handle::Access;

class ScriptedDevice final : public Device {
 public:
  explicit ScriptedDevice(std::shared_ptr<ScriptedDevices::Handle> h) : h_(std::move(h)) {}
  ~ScriptedDevice() override { Access::closed(*h_); }
  std::string name() override { return Access::spec(*h_).name; }
  std::uint16_t vendor() override { return Access::spec(*h_).vendor; }
  std::uint16_t product() override { return Access::spec(*h_).product; }
  bool has_key(std::uint16_t code) override { return Access::spec(*h_).keys.contains(code); }
  bool has_rel(std::uint16_t code) override { return Access::spec(*h_).rels.contains(code); }
  bool has_abs(std::uint16_t code) override { return Access::spec(*h_).abs.contains(code); }
  int poll_fd() const override { return Access::fd(*h_); }
  std::expected<std::vector<Event>, std::error_code> read() override { return Access::read(*h_); }
  std::error_code grab(bool on) override { return Access::grab(*h_, on); }
  std::optional<std::vector<std::uint16_t>> pressed_keys() override { return Access::held(*h_); }
  std::error_code set_nonblocking() override { return {}; }

 private:
  std::shared_ptr<ScriptedDevices::Handle> h_;
};

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

ScriptedDevices::Handle::Handle(Spec spec) : spec_(std::move(spec)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

ScriptedDevices::Handle::~Handle() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void ScriptedDevices::Handle::push(const std::vector<Event>& events) {
  std::lock_guard lock(mu_);
  for (const Event& e : events) {
    queued_.push_back(e);
    if (e.type == EV_KEY && e.value == 1) held_.insert(e.code);
    if (e.type == EV_KEY && e.value == 0) held_.erase(e.code);
  }
  const char one = 1;
  if (write_fd_ >= 0) (void)!::write(write_fd_, &one, 1);
}

void ScriptedDevices::Handle::fail_reads(bool on) {
  std::lock_guard lock(mu_);
  fail_reads_ = on;
  const char one = 1;
  if (on && write_fd_ >= 0) (void)!::write(write_fd_, &one, 1);  // the reader notices at once
}

void ScriptedDevices::Handle::fail_grabs(bool on) {
  std::lock_guard lock(mu_);
  fail_grabs_ = on;
}

void ScriptedDevices::Handle::hang_up() {
  std::lock_guard lock(mu_);
  gone_ = true;
  grabbed_ = false;
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

bool ScriptedDevices::Handle::grabbed() const {
  std::lock_guard lock(mu_);
  return grabbed_;
}

std::vector<bool> ScriptedDevices::Handle::grab_calls() const {
  std::lock_guard lock(mu_);
  return grab_calls_;
}

int ScriptedDevices::Handle::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

int ScriptedDevices::Handle::open_now() const {
  std::lock_guard lock(mu_);
  return open_now_;
}

std::shared_ptr<ScriptedDevices::Handle> ScriptedDevices::add(const std::string& path, Spec spec) {
  auto h = std::make_shared<Handle>(std::move(spec));
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  entries_.push_back({path, h});
  return h;
}

void ScriptedDevices::remove(const std::string& path) {
  std::shared_ptr<Handle> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->path == path) {
        gone = it->handle;
        entries_.erase(it);
        break;
      }
  }
  if (gone) gone->hang_up();
}

void ScriptedDevices::refuse_open(const std::string& path, bool on) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_)
    if (e.path == path) e.refused = on;
}

void ScriptedDevices::fail_listing(bool on) {
  std::lock_guard lock(mu_);
  fail_listing_ = on;
}

std::expected<std::vector<std::string>, std::error_code> ScriptedDevices::list(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (fail_listing_) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (parent_of(e.path) == dir) out.push_back(e.path.substr(dir.size() + 1));
  return out;
}

std::expected<std::unique_ptr<Device>, std::error_code> ScriptedDevices::open(const std::string& path) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_)
      if (e.path == path) {
        if (e.refused) return std::unexpected(std::error_code(EACCES, std::generic_category()));
        h = e.handle;
      }
  }
  if (!h) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
  {
    std::lock_guard lock(h->mu_);
    ++h->opens_;
    ++h->open_now_;
  }
  return std::make_unique<ScriptedDevice>(std::move(h));
}

}  // namespace quillory_core::input::evdev
