// A received file list either is refused or gives paths that stay inside
// the folder they are made under: relative, 1 to 32 components, none empty,
// "." or "..", each one sanitised file name, indexes in list order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shared/clipboard/model.h"
#include "app/shared/files/sanitize.h"

namespace {

namespace model = quillory::clipboard::model;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto manifest = quillory_base::json::read<model::Manifest>(in);
  if (!manifest) return 0;
  auto safe = model::validate(*manifest);
  if (!safe) return 0;
  check(safe->size() == manifest->entries.size());
  const std::filesystem::path destination = "/dest";
  for (std::size_t i = 0; i < safe->size(); ++i) {
    const auto& e = (*safe)[i];
    check(e.index == i && e.dir == manifest->entries[i].dir);
    check(e.path.is_relative());
    std::size_t depth = 0;
    for (const auto& part : e.path) {
      ++depth;
      check(!part.empty() && part != "." && part != "..");
      check(quillory::files::sanitize_filename(part.native()) == part.native());
    }
    check(depth >= 1 && depth <= model::kMaxDepth);
    const auto inside = (destination / e.path).lexically_normal().lexically_relative(destination);
    check(!inside.empty() && *inside.begin() != "..");
  }
  return 0;
}
