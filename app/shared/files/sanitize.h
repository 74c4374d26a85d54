#pragma once

// File names from a peer made safe to create in a folder of ours.
//
//   files::sanitize_filename("../../etc/passwd")   // "passwd"
//   files::sanitize_filename("C:\\docs\\a.txt")    // "a.txt"
//   files::sanitize_filename(" .. ")               // "file"
//
// Pure; any thread.

#include <string>
#include <string_view>

namespace quillory::files {

// What a name that leaves nothing usable becomes.
inline constexpr std::string_view kFallbackName = "file";

// One ordinary path component, never empty, "." or "..": what follows the
// last "/" or "\", trimmed of Unicode white space, without characters below
// U+0020, the bidirectional controls U+202A–U+202E and U+2066–U+2069, the
// marks U+200E, U+200F and U+061C (U+007F and other controls are kept);
// kFallbackName when nothing usable is left. Bytes that are not UTF-8 are
// kept as they are.
std::string sanitize_filename(std::string_view name);

}  // namespace quillory::files
