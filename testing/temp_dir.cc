#include "testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/sys/sys.h"

namespace quillory_testing {

TempDir::TempDir() {
  const auto base = quillory_base::sys::env("TMPDIR");
  std::string tmpl = std::string(base && !base->empty() ? *base : "/tmp") + "/quillory-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("TempDir: mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind: make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quillory_testing
