#include "testing/pipewire.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "testing/eventually.h"

namespace quillory_testing {

namespace {

constexpr std::chrono::milliseconds kStartLimit{10000};

// The graph as pw-dump prints it.
nlohmann::json dump() {
  FILE* out = ::popen("pw-dump 2>/dev/null", "r");
  if (!out) return nlohmann::json::array();
  std::string text;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  ::pclose(out);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_array() ? parsed : nlohmann::json::array();
}

std::string node_prop(const nlohmann::json& object, const char* key) {
  if (!object.contains("info") || !object["info"].is_object()) return {};
  const auto& info = object["info"];
  if (!info.contains("props") || !info["props"].is_object()) return {};
  const auto& props = info["props"];
  if (!props.contains(key) || !props[key].is_string()) return {};
  return props[key].get<std::string>();
}

}  // namespace

std::expected<std::unique_ptr<PipeWire>, std::string> PipeWire::start() {
  std::unique_ptr<PipeWire> pw(new PipeWire());
  pw->dir_ = pw->tmp_.path().string();
  std::filesystem::permissions(pw->tmp_.path(), std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", pw->dir_.c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  auto daemon = Child::spawn({"pipewire"});
  if (!daemon) return std::unexpected("pipewire: " + daemon.error());
  pw->children_.push_back(std::move(*daemon));
  const auto socket = pw->tmp_.path() / "pipewire-0";
  if (!eventually([&] { return std::filesystem::exists(socket); }, kStartLimit))
    return std::unexpected(std::string("pipewire made no socket"));
  auto session = Child::spawn({"wireplumber"});
  if (!session) return std::unexpected("wireplumber: " + session.error());
  pw->children_.push_back(std::move(*session));
  const bool managed = eventually(
      [&] {
        for (const auto& o : dump())
          if (node_prop(o, "application.name") == "WirePlumber" || node_prop(o, "application.name") == "wireplumber")
            return true;
        return false;
      },
      kStartLimit, std::chrono::milliseconds(50));
  if (!managed) return std::unexpected(std::string("wireplumber did not join the graph"));
  return pw;
}

PipeWire::~PipeWire() {
  stop_screens();
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) it->stop();
}

std::expected<std::uint32_t, std::string> PipeWire::add_screen(const std::string& name, int width, int height,
                                                               int fps) {
  auto child = Child::spawn({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
                             "video/x-raw,format=BGRx,width=" + std::to_string(width) +
                                 ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) + "/1",
                             "!", "pipewiresink", "mode=provide",
                             "stream-properties=props,media.class=Video/Source,node.name=" + name});
  if (!child) return std::unexpected("gst-launch-1.0: " + child.error());
  screens_.push_back(std::move(*child));
  std::optional<std::uint32_t> id;
  eventually(
      [&] {
        for (const auto& o : dump())
          if (node_prop(o, "node.name") == name && o.contains("id")) id = o["id"].get<std::uint32_t>();
        return id.has_value();
      },
      kStartLimit, std::chrono::milliseconds(50));
  if (!id) return std::unexpected("the screen " + name + " did not appear in the graph");
  return *id;
}

void PipeWire::stop_screens() {
  for (auto& screen : screens_) screen.stop();
  screens_.clear();
}

int PipeWire::connect() const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_ + "/pipewire-0";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t PipeWire::video_readers() const {
  std::size_t n = 0;
  for (const auto& o : dump())
    if (node_prop(o, "media.class") == "Stream/Input/Video") ++n;
  return n;
}

}  // namespace quillory_testing
