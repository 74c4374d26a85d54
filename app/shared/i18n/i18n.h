#pragma once

// The English text catalogue of the native side of the app: error texts
// returned to the web UI, window titles, tray labels, notification texts and
// words of the host's stream statistics, looked up by a dotted key.
//
//   std::string_view text = quillory::i18n::t("err.online");  // "go online first"
//   quillory::i18n::t("no.such.key");                          // "no.such.key"
//
// Placeholders such as {name} are handed out as they are; the caller fills
// them in. Thread-safety: any thread; the first call builds the map once and
// later calls only read it.

#include <string>
#include <string_view>
#include <unordered_map>

namespace quillory::i18n {

using Catalogue = std::unordered_map<std::string_view, std::string_view>;

// The catalogue text of `key` (exact, case-sensitive match of the whole key),
// or `key` itself when there is no such entry. The returned view of a found
// text stays valid for the life of the process; for an unknown key it is the
// caller's own text.
std::string_view t(std::string_view key);

// The whole catalogue, built on first use and never changed afterwards.
const Catalogue& en();

}  // namespace quillory::i18n
