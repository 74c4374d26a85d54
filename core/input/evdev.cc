#include "core/input/evdev.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory_core::input::evdev {
namespace {

template <std::size_t Bits>
using BitArray = std::array<unsigned long, (Bits + 8 * sizeof(unsigned long) - 1) / (8 * sizeof(unsigned long))>;

template <std::size_t Bits>
bool bit(const BitArray<Bits>& bits, std::size_t n) {
  constexpr std::size_t kPer = 8 * sizeof(unsigned long);
  return n < Bits && ((bits[n / kPer] >> (n % kPer)) & 1) != 0;
}

class SystemDevice final : public Device {
 public:
  explicit SystemDevice(int fd) : fd_(fd) {
    ::ioctl(fd_, EVIOCGID, &id_);
    (void)::ioctl(fd_, EVIOCGBIT(EV_KEY, sizeof keys_), keys_.data());
    (void)::ioctl(fd_, EVIOCGBIT(EV_REL, sizeof rels_), rels_.data());
    (void)::ioctl(fd_, EVIOCGBIT(EV_ABS, sizeof abs_), abs_.data());
  }
  ~SystemDevice() override { ::close(fd_); }
  SystemDevice(const SystemDevice&) = delete;
  SystemDevice& operator=(const SystemDevice&) = delete;

  std::string name() override {
    char buf[256] = {};
    if (::ioctl(fd_, EVIOCGNAME(sizeof buf - 1), buf) < 0) return "";
    return buf;
  }
  std::uint16_t vendor() override { return id_.vendor; }
  std::uint16_t product() override { return id_.product; }
  bool has_key(std::uint16_t code) override { return bit<KEY_CNT>(keys_, code); }
  bool has_rel(std::uint16_t code) override { return bit<REL_CNT>(rels_, code); }
  bool has_abs(std::uint16_t code) override { return bit<ABS_CNT>(abs_, code); }
  int poll_fd() const override { return fd_; }

  std::expected<std::vector<Event>, std::error_code> read() override {
    std::vector<Event> out;
    input_event buf[64];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && !out.empty()) return out;
        if (errno == EAGAIN) return out;
        return std::unexpected(sys::last_error());
      }
      if (n == 0) return out;
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i)
        out.push_back({buf[i].type, buf[i].code, buf[i].value});
      if (static_cast<std::size_t>(n) < sizeof buf) return out;
    }
  }

  std::error_code grab(bool on) override {
    if (::ioctl(fd_, EVIOCGRAB, on ? 1 : 0) < 0) return sys::last_error();
    return {};
  }

  std::optional<std::vector<std::uint16_t>> pressed_keys() override {
    BitArray<KEY_CNT> state{};
    if (::ioctl(fd_, EVIOCGKEY(sizeof state), state.data()) < 0) return std::nullopt;
    std::vector<std::uint16_t> out;
    for (std::size_t k = 0; k < KEY_CNT; ++k)
      if (bit<KEY_CNT>(state, k)) out.push_back(static_cast<std::uint16_t>(k));
    return out;
  }

  std::error_code set_nonblocking() override {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return sys::last_error();
    return {};
  }

 private:
  int fd_;
  input_id id_{};
  BitArray<KEY_CNT> keys_{};
  BitArray<REL_CNT> rels_{};
  BitArray<ABS_CNT> abs_{};
};

class SystemDevices final : public Devices {
 public:
  std::expected<std::vector<std::string>, std::error_code> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(sys::last_error());
    std::vector<std::string> out;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    return out;
  }
  std::expected<std::unique_ptr<Device>, std::error_code> open(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys::last_error());
    return std::make_unique<SystemDevice>(fd);
  }
};

}  // namespace

Devices& system_devices() {
  static SystemDevices devices;
  return devices;
}

}  // namespace quillory_core::input::evdev
