#include "core/input/recording_device.h"

#include <unistd.h>

#include <cerrno>

namespace quillory_core::input::uinput {

struct RecordingDevices::State {
  std::mutex mu;  // guards everything below
  std::vector<Call> calls;
  std::size_t opened = 0;
  std::optional<std::error_code> refuse;
  struct Failure {
    unsigned long request;
    std::error_code ec;
    std::size_t after;
  };
  std::optional<Failure> failure;
  int forward_fd = -1;
  bool fail_writes = false;

  std::error_code ioctl(Call call) {
    std::lock_guard lock(mu);
    const unsigned long request = call.request;
    calls.push_back(std::move(call));
    if (failure && failure->request == request) {
      if (failure->after == 0) return failure->ec;
      --failure->after;
    }
    return {};
  }
};

namespace {

class RecordingFile final : public DeviceFile {
 public:
  RecordingFile(std::shared_ptr<RecordingDevices::State> state, std::size_t device)
      : state_(std::move(state)), device_(device) {}
  ~RecordingFile() override {
    std::lock_guard lock(state_->mu);
    state_->calls.push_back({.kind = RecordingDevices::Call::Close, .device = device_});
  }

  std::error_code ioctl(unsigned long request, unsigned long value) override {
    return state_->ioctl({.kind = RecordingDevices::Call::IoctlValue, .device = device_, .request = request,
                          .value = value});
  }
  std::error_code ioctl(unsigned long request, std::span<const std::byte> payload) override {
    return state_->ioctl({.kind = RecordingDevices::Call::IoctlPayload, .device = device_, .request = request,
                          .bytes = {payload.begin(), payload.end()}});
  }
  bool write(std::span<const std::byte> bytes) override {
    int fd;
    {
      std::lock_guard lock(state_->mu);
      if (state_->fail_writes) return false;
      fd = state_->forward_fd;
      if (fd < 0) {
        state_->calls.push_back(
            {.kind = RecordingDevices::Call::Write, .device = device_, .bytes = {bytes.begin(), bytes.end()}});
        return true;
      }
    }
    ssize_t n;
    do {
      n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
  }

 private:
  std::shared_ptr<RecordingDevices::State> state_;
  std::size_t device_;
};

}  // namespace

RecordingDevices::RecordingDevices() : state_(std::make_shared<State>()) {}

std::expected<std::unique_ptr<DeviceFile>, std::error_code> RecordingDevices::open(const std::string& path) {
  std::lock_guard lock(state_->mu);
  const std::size_t device = state_->opened;
  state_->calls.push_back({.kind = Call::Open, .device = device, .path = path});
  if (state_->refuse) return std::unexpected(*state_->refuse);
  ++state_->opened;
  return std::make_unique<RecordingFile>(state_, device);
}

void RecordingDevices::refuse_open(std::error_code ec) {
  std::lock_guard lock(state_->mu);
  state_->refuse = ec;
}

void RecordingDevices::fail_ioctl(unsigned long request, std::error_code ec, std::size_t after) {
  std::lock_guard lock(state_->mu);
  state_->failure = State::Failure{request, ec, after};
}

void RecordingDevices::forward_writes(int fd) {
  std::lock_guard lock(state_->mu);
  state_->forward_fd = fd;
}

void RecordingDevices::fail_writes(bool on) {
  std::lock_guard lock(state_->mu);
  state_->fail_writes = on;
}

std::vector<RecordingDevices::Call> RecordingDevices::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

void RecordingDevices::clear() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

}  // namespace quillory_core::input::uinput
