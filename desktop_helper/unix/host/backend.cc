#include "desktop_helper/unix/host/backend.h"

#include "base/rt/runtime.h"
#include "base/short_names.h"

namespace quillory_desktop_helper::unix::host {

std::vector<std::string> feature_words(std::vector<std::string> backend_words) {
  std::vector<std::string> out{"mos", "nack"};
  out.reserve(2 + backend_words.size());
  for (auto& w : backend_words) out.push_back(std::move(w));
  return out;
}

boost::asio::awaitable<ScreenSize> screen_size_off_workers(std::shared_ptr<Backend> backend) {
  auto job = [backend] { return backend->screen_size(); };
  ScreenSize size = co_await rt::spawn_blocking(std::move(job));
  co_return size;
}

boost::asio::awaitable<std::vector<std::string>> features_off_workers(std::shared_ptr<Backend> backend) {
  auto job = [backend] { return backend->features(); };
  std::vector<std::string> words = co_await rt::spawn_blocking(std::move(job));
  co_return words;
}

boost::asio::awaitable<std::unique_ptr<MicSink>> mic_off_workers(std::shared_ptr<Backend> backend) {
  auto job = [backend] { return backend->mic(); };
  std::unique_ptr<MicSink> sink = co_await rt::spawn_blocking(std::move(job));
  co_return sink;
}

}  // namespace quillory_desktop_helper::unix::host
