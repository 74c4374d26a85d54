#pragma once

// Device descriptions of the largest accepted size built to make a tag scan
// slow or large: many open elements, deep nesting, floods of '<' and of close
// tags. Shared by the bounds test and the benchmark of the description scan.

#include <string>
#include <vector>

#include "core/portmap/upnp.h"

namespace quillory_core::portmap::upnp::hostile {

struct Description {
  std::string name;
  std::string text;  // kMaxAnswer bytes
};

// `head`, then `unit` repeated, then `tail`; filled up with spaces to exactly
// kMaxAnswer bytes.
inline std::string fill(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string out = head;
  while (out.size() + unit.size() + tail.size() <= kMaxAnswer) out += unit;
  out += tail;
  out.resize(kMaxAnswer, ' ');
  return out;
}

inline std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

inline std::vector<Description> descriptions() {
  const std::string wan_ip = "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>";
  const std::size_t under_cap = kMaxOpenElements - 1;
  return {
      {"open_services", fill("", "<service>", "")},
      {"open_services_closed_once", fill("", "<service>", "</service>")},
      {"prefixed_open_services", fill("", "<s:service>", "</s:service>")},
      // Each nested service spans the whole answer and holds thousands of
      // service types; all of them are scanned.
      {"nested_services_under_cap",
       fill(repeat("<service>", under_cap), "<serviceType>x</serviceType><controlURL>/c</controlURL>",
            repeat("</service>", under_cap))},
      {"deep_nesting", fill("", "<device><deviceList>", "</deviceList></device>")},
      {"close_tags", fill("", "</service>", "")},
      {"lt_flood", fill("", "<", ">")},
      {"close_flood", fill("", "</", "service>")},
      // Qualifying service types whose control points are on another host.
      {"foreign_services",
       fill("<URLBase>http://192.168.1.1:5000/</URLBase>",
            "<service>" + wan_ip + "<controlURL>http://10.9.9.9:5000/ctl</controlURL></service>", "")},
  };
}

}  // namespace quillory_core::portmap::upnp::hostile
