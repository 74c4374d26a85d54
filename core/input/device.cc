#include "core/input/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys/sys.h"

namespace quillory_core::input::uinput {
namespace sys = quillory_base::sys;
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
};

}  // namespace

Devices& system_devices() {
  static SystemDevices devices;
  return devices;
}

}  // namespace quillory_core::input::uinput
