#pragma once

// The clipboard of the desktop this process runs on, as one item: read the
// current item (a file list first, then a text, then an image) and write one
// back. The X11 work is in os/linux.h; every call here blocks on X requests,
// each step bounded (linux::kNoProgress), so callers run it on the blocking
// pool or a thread of their own, never on the GTK main thread.
//
//   auto item = os::read(/*allow_image=*/false);   // nothing when the clipboard holds nothing usable
//   if (auto done = os::write(Text{"hello"}); !done) log(done.error());

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/clipboard/model.h"

namespace quillory::clipboard::os {

using model::Content;
using model::Files;
using model::Image;
using model::Text;

// The current item. Never fails: a kind that cannot be read counts as
// absent. A file list wins over everything; a text whose trimmed form is
// empty, or is one link starting "http" without white space, is held back
// while an image (when `allow_image`) is tried first; an image of more than
// encode::kMaxPixels pixels is logged and gives nothing at all.
std::optional<Content> read(bool allow_image);

// Puts `item` on the CLIPBOARD selection, served by an owner thread of this
// process until another client takes it. Errors: "no file" for an empty file
// list, the image encoder's text, or the X owner's error.
std::expected<void, std::string> write(const Content& item);
std::expected<void, std::string> write_files(const std::vector<std::filesystem::path>& paths);

// `path` without its trailing "\r" and "\n" characters, all of them.
std::filesystem::path strip_line_end(const std::filesystem::path& path);

}  // namespace quillory::clipboard::os
