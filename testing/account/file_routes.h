#pragma once

// The account server's file transfers on an AccountDouble: GET and PUT
// "/v1/files/{token}". A test offers what a GET of a token answers (a
// streamed file, an error, a cut body) and reads what a PUT sent:
//
//   auto files = install_file_routes(*account, {.session_token = "tok"});
//   const std::string token = transfer_token(1);
//   files->offer(token, Reply::stream(1024));             // a file of streamed_bytes(0, 1024)
//   … upload_file {"transfer": token, "path": …} …
//   auto sent = files->put(token);                         // the PUT's request, as received
//
// A GET of a token not offered answers 404 with a detail; a PUT answers 201
// {"size": <bytes received>} unless answer_put() says otherwise. A request
// without the session token's bearer answers 401. Tokens carry the app's
// transfer prefix.
//
// Thread-safety: every member may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

inline constexpr std::string_view kNoTransferDetail = "This transfer does not exist.";

// A token of the transfer form, different for each `n`.
std::string transfer_token(unsigned n);

struct FileRoutesOptions {
  std::string session_token;  // the bearer accepted; empty: any bearer
};

class FileRoutes {
 public:
  explicit FileRoutes(FileRoutesOptions options) : options_(std::move(options)) {}

  // A GET of `token` answers `reply` from now on.
  void offer(const std::string& token, Reply reply);
  // A PUT of `token` answers `reply` instead of 201 with the size.
  void answer_put(const std::string& token, Reply reply);
  // The last PUT of `token` as received (body and chunk sizes), or none.
  std::optional<Request> put(const std::string& token) const;

  Reply get(const Request& request);
  Reply store(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  FileRoutesOptions options_;
  std::map<std::string, Reply> offered_;
  std::map<std::string, Reply> put_answers_;
  std::map<std::string, Request> puts_;
};

std::shared_ptr<FileRoutes> install_file_routes(AccountDouble& server, FileRoutesOptions options = {});

}  // namespace quillory_testing::account
