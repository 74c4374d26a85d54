#include "core/portmap/status.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory_core::portmap {

const char* debug_text(Method m) {
  switch (m) {
    case Method::Pcp:
      return "Pcp";
    case Method::NatPmp:
      return "NatPmp";
    case Method::Upnp:
      return "Upnp";
  }
  return "Pcp";
}

const char* json_text(Method m) {
  switch (m) {
    case Method::Pcp:
      return "pcp";
    case Method::NatPmp:
      return "nat-pmp";
    case Method::Upnp:
      return "upnp";
  }
  return "pcp";
}

constexpr auto json_shape(json::Tag<Method>) {
  return json::names("Method", json::name(Method::Pcp, "pcp"), json::name(Method::NatPmp, "nat-pmp"),
                     json::name(Method::Upnp, "upnp"));
}

namespace {

// The wire form of Status: the address as its display text.
struct StatusWire {
  Method method = Method::Pcp;
  std::string external;
};

constexpr auto json_shape(json::Tag<StatusWire>) {
  return json::record("Status", json::req("method", &StatusWire::method),
                      json::req("external", &StatusWire::external));
}

}  // namespace

std::string SocketV4::to_string() const { return fmt::format("{}:{}", ip.to_string(), port); }

std::string debug_text(const Status& s) {
  return fmt::format("Status {{ method: {}, external: {} }}", debug_text(s.method), s.external.to_string());
}

std::string status_json(const std::optional<Status>& s) {
  if (!s) return "null";
  return json::write(StatusWire{s->method, s->external.to_string()});
}

}  // namespace quillory_core::portmap
