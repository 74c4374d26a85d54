#pragma once

// Where files received in sessions land, on the host and on the viewer.
//
//   auto dir = files::received_dir();   // ~/Quillory Received, created if missing
//
// Thread-safety: any thread; blocking (file-system calls).

#include <filesystem>

namespace quillory::files {

// HOME (else USERPROFILE, else the temporary directory) joined with
// "Quillory Received". When that folder is missing but the folder's earlier
// name "Quillory Alınanlar" beside it is a directory, that one is renamed.
// The folder is then created with its parents (errors ignored).
std::filesystem::path received_dir();

}  // namespace quillory::files
