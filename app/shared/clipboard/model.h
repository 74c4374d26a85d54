#pragma once

// A clipboard item as both sides of a session see it, its change hash, and
// the file list ("manifest.json") that travels with every offer of files:
// `build` turns local paths into that list on the offering side, `validate`
// checks a received list before anything of it touches the disk.
//
//   auto built = model::build(paths, [](const std::filesystem::path&) { return true; });
//   if (!built) return fail(built.error());                // "too many files", …
//   std::string part = json::write(model::Manifest{built->entries});
//   …
//   auto manifest = json::read<model::Manifest>(received);
//   auto safe = model::validate(*manifest);                // every path stays inside
//   for (const auto& e : *safe) destination / e.path;      // a relative path of safe names
//
// Plain data and pure functions, any thread, no state kept between calls;
// only `build` and `add` touch the file system (they only read it, and block).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::clipboard::model {

// The names of the parts of an offer: the whole text, the image as PNG, and
// the file list of a "files" offer (fetched first, under kManifestIndex).
inline constexpr std::string_view kTextPartName = "clipboard.txt";
inline constexpr std::string_view kImagePartName = "clipboard.png";
inline constexpr std::string_view kManifestName = "manifest.json";

// Limits of one file list, the same for the list we build and one we accept,
// so that whatever one side offers the other takes: the number of entries
// (files and folders together), the path components of one entry, and the sum
// of the file sizes in bytes (2 GiB, what a pull may put on the disk).
inline constexpr std::size_t kMaxEntries = 1000;
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::uint64_t kMaxTotal = 2147483648ull;

// A received name longer than this (Unicode scalar values) is shown shortened.
inline constexpr std::size_t kShownNameMax = 80;

// The texts of the failures of `build` and `validate`, sent to the peer or
// shown to the user as they are.
inline constexpr std::string_view kTooManyFiles = "too many files";
inline constexpr std::string_view kTooLarge = "the files are too large";
inline constexpr std::string_view kNothingToSend = "no file to send";
inline constexpr std::string_view kEmptyList = "the list of files is empty";
inline constexpr std::string_view kMoreThanMax = "more than 1000 files";
inline constexpr std::string_view kTooDeep = "the folders are too deep";
inline constexpr std::string_view kBadName = "a bad name in the list: ";
inline constexpr std::string_view kFileBeforeFolder = "a file comes before its folder: ";
inline constexpr std::string_view kSameName = "two entries have the same name: ";

// The variants of a clipboard item.
struct Text {
  std::string text;  // UTF-8
  bool operator==(const Text&) const = default;
};
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // red, green, blue, alpha; width × height × 4 bytes
  bool operator==(const Image&) const = default;
};
struct Files {
  std::vector<std::filesystem::path> paths;  // as the clipboard or the drag gave them
  bool operator==(const Files&) const = default;
};

// One clipboard item: a text, an 8-bit RGBA image or a list of local paths.
struct Content : std::variant<Text, Image, Files> {
  using variant::variant;

  // The change hash by which the clipboard code notices a new item and
  // recognises one it wrote itself: equal for equal items (a text's CR LF
  // pairs count as LF), and different, but for collisions, otherwise, also
  // for the same pixel bytes at a swapped width and height. Stable within
  // one process; never sent or stored.
  std::uint64_t hash() const;
};

// The hash of Content{Text{text}}, without building one.
std::uint64_t hash_text(std::string_view text);

// One item of a file list: a relative path whose components are separated by
// "/" and whose first component is its top-level item's name.
struct Entry {
  std::string path;
  std::uint64_t size = 0;  // 0 for a folder
  bool dir = false;
  bool operator==(const Entry&) const = default;
};
constexpr auto json_shape(json::Tag<Entry>) {
  return json::record("Entry",
                      json::req("path", &Entry::path),
                      json::def("size", &Entry::size),
                      json::def("dir", &Entry::dir));
}

// The content of the part "manifest.json", written compact with json::write.
struct Manifest {
  std::vector<Entry> entries;  // in walk order: each folder before its contents
  bool operator==(const Manifest&) const = default;
};
constexpr auto json_shape(json::Tag<Manifest>) {
  return json::record("Manifest", json::req("entries", &Manifest::entries));
}

// A list of local paths made into a file list.
struct Built {
  std::vector<Entry> entries;
  // One per entry: the local file of a file entry, nothing for a folder.
  std::vector<std::optional<std::filesystem::path>> sources;
  // The unique top-level names, one per accepted top-level item, in input order.
  std::vector<std::string> names;
  std::uint64_t total = 0;    // sum of the file sizes
  std::uint64_t skipped = 0;  // paths left out: links, special files, refused or unreadable
};

// Says whether a local path may be offered (the host refuses its secret
// folders; the viewer allows everything).
using AllowFn = std::function<bool(const std::filesystem::path&)>;

// The file list of `paths`, walked in order, each folder with its contents
// (children in byte order of their names, links never followed). Top-level
// names are made unique without regard to case: a second "Report.txt" is
// "Report (2).txt". Links, special files, refused paths and paths that
// cannot be read are left out and counted in `skipped`, as are the contents
// of a folder kMaxDepth levels down. Fails with kTooManyFiles past
// kMaxEntries entries, kTooLarge past kMaxTotal bytes, kNothingToSend when no
// entry is left. Blocking; reads the file system, changes nothing.
std::expected<Built, std::string> build(const std::vector<std::filesystem::path>& paths, const AllowFn& allow);

// The step of `build` for one item: `path` with its metadata (from lstat),
// its name in the list and its depth (1 for a top-level item); adds its entry
// and, for a folder, those of its contents to `out`. Fails with
// kTooManyFiles or kTooLarge (what was added so far stays in `out`).
std::expected<void, std::string> add(Built& out, const std::filesystem::path& path, const struct stat& meta,
                                     const std::string& list_name, std::size_t depth, const AllowFn& allow);

// One entry of a received list that is safe to create under a folder of ours.
struct SafeEntry {
  // Relative, 1 to kMaxDepth components, each a sanitised file name (never
  // empty, "." or ".."), so destination / path never leaves the destination.
  std::filesystem::path path;
  std::uint64_t size = 0;  // 0 for a folder
  std::uint32_t index = 0;  // the position in the list: the part index of its content
  bool dir = false;
  bool operator==(const SafeEntry&) const = default;
};

// The entries of a received list, in its order, or the reason it is refused:
// kEmptyList; kMoreThanMax (before any entry is looked at); kTooDeep for an
// entry of more than kMaxDepth components; kBadName for an empty, "." or ".."
// component; kFileBeforeFolder when an entry's folder is not an earlier
// folder entry; kSameName when two entries name one path (compared after
// sanitising, without regard to case); kTooLarge past kMaxTotal bytes. The
// texts that name an entry end with its path as received, quoted.
std::expected<std::vector<SafeEntry>, std::string> validate(const Manifest& manifest);

// A name from the peer as it is shown: sanitised as a file name, and cut to
// kShownNameMax - 1 characters and "…" when it is longer than kShownNameMax.
std::string shown_name(std::string_view name);

// `path` as it appears in the error texts of `validate`: in double quotes,
// with what does not print escaped.
std::string quoted_path(std::string_view path);

// ---- the paste gate -----------------------------------------------------------

// Key codes of the Linux input layer that the gate knows by name.
inline constexpr std::uint32_t kKeyV = 47;
inline constexpr std::uint32_t kKeyInsert = 110;

// What the gate does with one key event.
enum class KeyAction { Pass, Swallow, Hold };

// The chord a paste holds back: the modifiers that were down when it was
// pressed (ascending codes) and the chord key.
struct HeldChord {
  std::vector<std::uint32_t> mods;
  std::uint32_t key = 0;
  bool operator==(const HeldChord&) const = default;
};

// A key to send to the host: code, pressed.
using KeyEvent = std::pair<std::uint32_t, bool>;

// The paste gate of one viewed session: holds a paste chord (Ctrl+V,
// Meta+V, Shift+Insert, with Shift allowed beside V, never Alt) back from
// the host while the viewer's clipboard item travels there, and hands the
// chord back whole to be replayed, so the host never gets a press without
// its release. Modifiers always pass, also while a chord is held.
//
//   switch (gate.on_key(code, down, /*enabled=*/host_has_clip)) {
//     case KeyAction::Hold: start_paste(); break;   // nothing sent now
//     case KeyAction::Swallow: break;
//     case KeyAction::Pass: send(code, down);
//   }
//   …
//   for (auto [code, down] : gate.finish()) send(code, down);   // the paste ended
//
// Plain data; its owner serialises the calls.
struct PasteGate {
  std::optional<HeldChord> held;       // present while the paste it started runs
  std::set<std::uint32_t> down;        // modifiers down now
  std::set<std::uint32_t> swallowed;   // non-modifier keys whose press was held back

  // Pass, swallow (a chord while one is held, or the release of a key whose
  // press was held back) or hold (a chord: a paste is to start). A disabled
  // gate passes every press; releases of keys held back are still swallowed.
  KeyAction on_key(std::uint32_t code, bool pressed, bool enabled);

  // The keys that replay the held chord, and no chord held afterwards:
  // the modifiers released meanwhile pressed again (ascending), the key
  // pressed and released, those modifiers released (descending). Modifiers
  // still down are not sent again. Empty when nothing is held.
  std::vector<KeyEvent> finish();
};

// True for the eight Ctrl, Shift, Alt and Meta keys.
bool is_modifier(std::uint32_t code);

}  // namespace quillory::clipboard::model
