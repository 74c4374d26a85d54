#include "app/shell/startup/environment.h"

#include <cstdlib>

#include "base/sys/sys.h"

namespace quillory::startup {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  const auto v = quillory_base::sys::env(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(*v);
}

void ProcessEnvironment::set(std::string_view name, std::string_view value) {
  setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void MapEnvironment::set(std::string_view name, std::string_view value) {
  vars_.insert_or_assign(std::string(name), std::string(value));
}

}  // namespace quillory::startup
