// Stands in for the app in the spawn test: starts one renderer per SDP path
// but the last through spawn_render, a rotated renderer through
// spawn_vidsink on the last, prints each child's pid on a line, and waits to
// be killed.
//
//   quillory_app_native_view_spawn_child <renderer> <sdp> … <sdp of the rotated one>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/viewer/native_view/spawn.h"

int main(int argc, char** argv) {
  namespace spawn = quillory::native_view::spawn;
  if (argc < 4) return 2;
  const std::string program = argv[1];
  quillory_base::rt::ThreadSet readers;
  std::vector<quillory_base::proc::Child> children;
  for (int i = 2; i < argc - 1; ++i) {
    auto child = spawn::spawn_render(program, argv[i], std::nullopt, false, true, readers);
    if (!child) return 1;
    children.push_back(std::move(*child));
  }
  auto rotated = spawn::spawn_vidsink(program, argv[argc - 1], std::nullopt, 90);
  if (!rotated) return 1;
  children.push_back(std::move(*rotated));
  for (const auto& c : children) std::printf("%d\n", static_cast<int>(c.pid()));
  std::fflush(stdout);
  for (;;) pause();
}
