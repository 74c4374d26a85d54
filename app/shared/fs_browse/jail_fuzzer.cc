// Any path a peer names, over a tree with link loops, links out of the home
// folder and into a hidden folder: what resolves lies inside the home folder
// and is never hidden, what opens is what was checked, and every listed
// entry of a listing lies inside and is not hidden.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/shared/fs_browse/browse.h"
#include "app/shared/fs_browse/jail.h"
#include "base/short_names.h"

namespace {

using namespace quillory_base::short_names;
using namespace quillory::fs_browse;

void check(bool ok) {
  if (!ok) std::abort();
}

// The tree, made once per run under the temporary folder.
struct Tree {
  Tree() {
    char pattern[] = "/tmp/jail-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    check(made != nullptr);
    base = made;
    home = base / "home";
    std::error_code ec;
    fs::create_directories(home / "a" / "b", ec);
    fs::create_directories(home / ".ssh", ec);
    fs::create_directories(base / "out", ec);
    for (const fs::path& f : {home / "a" / "file", home / ".ssh" / "id_rsa", base / "out" / "x"}) {
      FILE* w = std::fopen(f.c_str(), "w");
      if (w) std::fclose(w);
    }
    fs::create_symlink("..", home / "a" / "up", ec);
    fs::create_symlink("loop2", home / "loop1", ec);
    fs::create_symlink("loop1", home / "loop2", ec);
    fs::create_symlink(home / ".ssh", home / "a" / "keys", ec);
    fs::create_symlink(base / "out", home / "a" / "out", ec);
    fs::create_symlink("/", home / "root", ec);
    fs::create_symlink("b/../../a", home / "a" / "back", ec);
    jail = HomeJail::at(home);
    check(jail.has_value());
    hidden = SecretPaths(std::vector<std::string>{".ssh"});
  }
  fs::path base, home;
  std::optional<HomeJail> jail;
  SecretPaths hidden;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree tree;
  const std::string requested(reinterpret_cast<const char*>(data), size);
  if (requested.find('\0') != std::string::npos) return 0;
  const auto& root = tree.jail->root();
  auto r = tree.jail->remote(requested, tree.hidden);
  if (r) {
    check(inside(root, *r));
    check(!tree.hidden.contains(r->lexically_relative(root)));
  }
  for (const Want want : {Want::File, Want::Folder}) {
    auto opened = tree.jail->open_remote(requested, tree.hidden, want);
    if (!opened) continue;
    check(r.has_value() && opened->path == *r);
    struct stat by_fd {}, by_path {};
    check(::fstat(opened->fd.get(), &by_fd) == 0 && ::stat(r->c_str(), &by_path) == 0);
    check(by_fd.st_ino == by_path.st_ino && by_fd.st_dev == by_path.st_dev);
  }
  auto listed = list_dir_remote(*tree.jail, requested, tree.hidden);
  if (listed && r) {
    for (const auto& e : *listed) check(!tree.hidden.contains((r->lexically_relative(root)) / e.name));
  }
  return 0;
}
