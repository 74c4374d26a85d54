#pragma once

// Where recordings go and what their files are called, shared by the
// viewer's recordings and the host's: the recordings folder inside the
// user's videos folder, the base name of a recording's files made from the
// peer's name and the local time, and showing a recording in the file
// manager.
//
//   auto dir = recording::folder();                       // ~/Videos/Quillory
//   auto name = recording::base_name("Office: PC", recording::local_now());
//   // "Quillory Office- PC 2024-03-01 14-05-09"
//   auto shown = recording::reveal(path, dir, logging::open_dir);
//
// Thread-safety: any thread; folder() and reveal() touch the file system.

#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillory::recording {

// Characters of a peer name kept in a file name.
inline constexpr std::size_t kSafeNameLength = 60;

// The user's videos folder named by the XDG user-directories configuration
// ($XDG_CONFIG_HOME, else $HOME/.config, then user-dirs.dirs); else `Videos`
// in HOME, else in USERPROFILE, else in the temporary directory; then its
// subfolder "Quillory". Not created here.
std::filesystem::path folder();

// `name` made fit for a file name: the characters a file system or a shell
// path refuses become "-", control characters a space, bidirectional
// formatting characters go; white space runs collapse to one space; at most
// kSafeNameLength characters; dots and spaces trimmed at both ends; "session"
// when nothing is left. Invalid UTF-8 is first replaced by U+FFFD.
std::string safe_name(std::string_view name);

// The current local time.
std::tm local_now();

// "Quillory {safe name} {time as %Y-%m-%d %H-%M-%S}".
std::string base_name(std::string_view peer_name, const std::tm& local_time);

// The error of reveal() for a path outside the recordings folder.
inline constexpr char kNotInFolder[] = "This file is not in the recordings folder.";

// Shows `path` in the file manager when it is `recordings` itself or directly
// inside it (compared component by component; links are not resolved): an
// existing regular file opens its folder, anything else creates the folder
// (errors ignored) and opens it. `open` is handed the folder to show and must
// not wait for the file manager. Else kNotInFolder, and nothing is opened.
std::expected<void, std::string> reveal(const std::filesystem::path& path, const std::filesystem::path& recordings,
                                        const std::function<void(const std::filesystem::path&)>& open);

}  // namespace quillory::recording
