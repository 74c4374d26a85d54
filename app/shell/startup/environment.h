#pragma once

// The process environment behind a small interface, so the start-up rules can
// be tested on a map instead of the real environment.
//
//   quillory::startup::ProcessEnvironment env;
//   if (!env.get("GDK_BACKEND")) env.set("GDK_BACKEND", "x11");
//
// A variable is absent only when it is not in the environment at all; an
// empty value counts as present. Thread: the real environment may only be
// changed while the process has one thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::startup {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Sets or overwrites.
  virtual void set(std::string_view name, std::string_view value) = 0;
};

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;
};

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string_view name, std::string_view value) override;
  const std::map<std::string, std::string, std::less<>>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace quillory::startup
