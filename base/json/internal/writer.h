// The token writer under the typed JSON writers: compact or pretty output into
// a caller's string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace quillory_base::json::internal {

class Writer {
 public:
  Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

  void null() { out_.append("null"); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void integer(std::uint64_t v);
  void integer(std::int64_t v);
  void number(double d);
  void number(float f);
  // Standard escaping; invalid UTF-8 is written as U+FFFD.
  void string(std::string_view s);
  void character(char32_t c);

  void begin_object() { open('{'); }
  void key(std::string_view k);
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void element();
  void end_array() { close(']'); }

  // The value has no JSON form; writing goes on, the result is discarded.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  const std::string& error() const { return error_; }

 private:
  void open(char c) {
    out_.push_back(c);
    first_ = true;
    ++level_;
  }
  void close(char c);
  void newline();

  std::string& out_;
  WriteOptions options_;
  bool first_ = true;
  int level_ = 0;
  std::string error_;
};

}  // namespace quillory_base::json::internal
