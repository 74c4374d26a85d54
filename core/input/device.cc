#include "core/input/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory_core::input::uinput {
namespace {

class SystemFile final : public DeviceFile {
 public:
  explicit SystemFile(int fd) : fd_(fd) {}
  ~SystemFile() override { ::close(fd_); }
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;

  std::error_code ioctl(unsigned long request, unsigned long value) override {
    if (::ioctl(fd_, request, value) < 0) return sys::last_error();
    return {};
  }
  std::error_code ioctl(unsigned long request, std::span<const std::byte> payload) override {
    if (::ioctl(fd_, request, payload.data()) < 0) return sys::last_error();
    return {};
  }
  bool write(std::span<const std::byte> bytes) override {
    ssize_t n;
    do {
      n = ::write(fd_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
  }
  std::error_code ioctl_read(unsigned long request, std::span<std::byte> out) override {
    if (::ioctl(fd_, request, out.data()) < 0) return sys::last_error();
    return {};
  }
  std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) override {
    ssize_t n;
    do {
      n = ::read(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(sys::last_error());
    return static_cast<std::size_t>(n);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class SystemDevices final : public Devices {
 public:
  std::expected<std::unique_ptr<DeviceFile>, std::error_code> open(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys::last_error());
    return std::make_unique<SystemFile>(fd);
  }
  std::expected<std::vector<std::string>, std::error_code> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(sys::last_error());
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
  }
  void poll(std::span<DeviceFile* const> files, std::chrono::milliseconds timeout) override {
    std::vector<pollfd> fds;
    for (DeviceFile* f : files)
      if (auto* s = dynamic_cast<SystemFile*>(f)) fds.push_back({.fd = s->fd(), .events = POLLIN, .revents = 0});
    (void)::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  }
};

}  // namespace

std::error_code DeviceFile::ioctl_read(unsigned long, std::span<std::byte>) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::expected<std::size_t, std::error_code> DeviceFile::read(std::span<std::byte>) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<std::vector<std::string>, std::error_code> Devices::list(const std::string&) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

void Devices::poll(std::span<DeviceFile* const>, std::chrono::milliseconds timeout) {
  std::this_thread::sleep_for(timeout);
}

Devices& system_devices() {
  static SystemDevices devices;
  return devices;
}

}  // namespace quillory_core::input::uinput
