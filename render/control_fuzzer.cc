// Feeds arbitrary bytes to the control-line reader as standard input would.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "render/control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillory_render::RendererState state;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  quillory_render::control::run(in, state);
  return 0;
}
