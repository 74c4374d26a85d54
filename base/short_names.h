#pragma once

// The short names this tree writes for the namespaces every part of it uses,
// declared once: `rt::spawn`, `json::Value`, `asio::awaitable`, `fs::path`,
// `text::trim`, `proc::Child`, `sys::Error`, `http::Request`, `ws::Stream`,
// `ip::udp`, `beast::flat_buffer`. Each top-level namespace of the tree sees
// them; a unit that means something else by one of these names declares its
// own in its scope, which hides these.

#include <filesystem>

namespace boost::asio::ip {}
namespace boost::beast {}
namespace quillory_base::rt {}
namespace quillory_base::json {}
namespace quillory_base::text {}
namespace quillory_base::proc {}
namespace quillory_base::sys {}
namespace quillory_base::net::http {}
namespace quillory_base::net::websocket {}

namespace quillory_base::short_names {
namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace rt = quillory_base::rt;
namespace json = quillory_base::json;
namespace text = quillory_base::text;
namespace proc = quillory_base::proc;
namespace sys = quillory_base::sys;
namespace http = quillory_base::net::http;
namespace ws = quillory_base::net::websocket;
}  // namespace quillory_base::short_names

namespace quillory_base {
using namespace short_names;
}
namespace quillory {
using namespace quillory_base::short_names;
}
namespace quillory_core {
using namespace quillory_base::short_names;
}
namespace quillory_proto {
using namespace quillory_base::short_names;
}
namespace quillory_capture {
using namespace quillory_base::short_names;
}
namespace quillory_render {
using namespace quillory_base::short_names;
}
namespace quillory_desktop_helper {
using namespace quillory_base::short_names;
}
namespace quillory_testing {
using namespace quillory_base::short_names;
}
