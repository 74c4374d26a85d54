#include "testing/account/file_routes.h"

#include <utility>

#include "app/agent/tools/files.h"

namespace quillory_testing::account {

namespace files = quillory::agent::files;

std::string transfer_token(unsigned n) {
  std::string tail = std::to_string(n);
  tail.insert(0, files::kTransferTail - tail.size(), 'A');
  return std::string(files::kTransferPrefix) + tail;
}

void FileRoutes::offer(const std::string& token, Reply reply) {
  std::lock_guard lock(mu_);
  offered_.insert_or_assign(token, std::move(reply));
}

void FileRoutes::answer_put(const std::string& token, Reply reply) {
  std::lock_guard lock(mu_);
  put_answers_.insert_or_assign(token, std::move(reply));
}

std::optional<Request> FileRoutes::put(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = puts_.find(token);
  if (it == puts_.end()) return std::nullopt;
  return it->second;
}

Reply FileRoutes::get(const Request& request) {
  std::lock_guard lock(mu_);
  if (!request.bears(options_.session_token)) return Reply::error(401, "not signed in");
  auto it = offered_.find(request.param(0));
  if (it == offered_.end()) return Reply::error(404, kNoTransferDetail);
  return it->second;
}

Reply FileRoutes::store(const Request& request) {
  std::lock_guard lock(mu_);
  if (!request.bears(options_.session_token)) return Reply::error(401, "not signed in");
  const std::string token = request.param(0);
  puts_.insert_or_assign(token, request);
  if (auto it = put_answers_.find(token); it != put_answers_.end()) return it->second;
  return Reply::json({{"size", request.body.size()}}, 201);
}

std::shared_ptr<FileRoutes> install_file_routes(AccountDouble& server, FileRoutesOptions options) {
  auto routes = std::make_shared<FileRoutes>(std::move(options));
  const std::string pattern = std::string(files::kFilesPath) + "{}";
  server.route("GET", pattern, [routes](const Request& r) { return routes->get(r); });
  server.route("PUT", pattern, [routes](const Request& r) { return routes->store(r); });
  return routes;
}

}  // namespace quillory_testing::account
