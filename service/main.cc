// quillory-service: the root helper daemon and the device-side host.
#include <cstdio>
#include <cstring>

#include "base/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quillory-service %s\n", quillory_base::kVersion);
      return 0;
    }
  }
  return 0;
}
