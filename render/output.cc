#include "render/output.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace quillory_render {
namespace {

std::mutex& out_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void print_status(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(out_mu());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void diag(std::string_view message) {
  std::string text(kDiagPrefix);
  text += message;
  text += '\n';
  // stderr is unbuffered: one fwrite keeps the line in one piece.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace quillory_render
