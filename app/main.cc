// quillory: the desktop app. Hosts this computer and views others.
#include <cstdio>
#include <cstring>

#include "base/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quillory %s\n", quillory_base::kVersion);
      return 0;
    }
  }
  return 0;
}
