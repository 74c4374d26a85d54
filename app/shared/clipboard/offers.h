#pragma once

// The offering side of every clipboard, drop and drag exchange: a clipboard
// item becomes a Prepared offer (what the ClipOffer message says of it, and
// the parts the peer may pull), a session's Offers store keeps the latest
// few under random ids, and `serve` answers each ClipGet by sending the
// asked part as a file transfer under the id the peer announced.
//
//   auto prepared = offers::Prepared::from_content(content, allow);      // blocking
//   if (!prepared) return done(clip, prepared.error());                  // "the text is longer than 1024 KB", …
//   auto p = std::make_shared<const offers::Prepared>(std::move(*prepared));
//   std::uint32_t clip = store.add(p);
//   tx.try_send(p->offer(clip, false));
//   …                                                                    // for each ClipGet of the peer
//   store.serve(tx, get.clip, get.index, get.xfer, nullptr, on_local_read);
//
// Parts by kind: "text" 0 "clipboard.txt"; "image" 0 "clipboard.png";
// "files" kManifestIndex "manifest.json" and, per file entry of the list,
// its position under the file's own name (folder positions have no part).
// Files are read when their part is sent, not when the offer is made.
//
// Thread-safety: Prepared is immutable and shared. Offers may be called from
// any thread: one leaf mutex guards its queue and its set of running sends,
// held for the lookup and the bookkeeping only; the sends run as tasks the
// store owns (dropping the store cancels them). Log target
// quillory_app::clipboard.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/shared/clipboard/model.h"
#include "app/shared/file_send/send.h"
#include "base/rt/clock.h"
#include "core/service/data_msg.h"

namespace quillory::clipboard::offers {

namespace wire = quillory_core::service::wire;
using DataSender = quillory_base::rt::Sender<wire::DataMsg>;

// The part index of "manifest.json".
inline constexpr std::uint32_t kManifestIndex = 4294967295u;
// A text offer carries at most this many bytes whole (as a JSON string),
// so the ClipOffer stays one small message.
inline constexpr std::size_t kInlineMax = 6000;
// The longest text that is offered at all.
inline constexpr std::size_t kTextMax = 1'048'576;
inline constexpr std::string_view kTextTooLong = "the text is longer than 1024 KB";
// What the offer shows of a file list: its first names, each shortened.
inline constexpr std::size_t kShownNames = 5;
inline constexpr std::size_t kShownNameChars = 80;
// The store keeps the latest offers, each for this long: enough for a user
// to take an item they copied a while ago, without keeping files open.
inline constexpr std::size_t kKept = 4;
inline constexpr std::chrono::seconds kServedFor{1800};
// Part sends of one store running at once. An honest puller asks for one
// part at a time; a ClipGet beyond this is not answered (its puller asks
// again), so one peer cannot make us read and send the same large part any
// number of times in parallel.
inline constexpr std::size_t kMaxSends = 8;
// Sent to the peer when the send of a part fails.
inline constexpr std::string_view kCouldNotSend = "the other computer could not send the item";

// Where a part's bytes come from: shared bytes in memory, or a local file
// opened when the part is sent.
using PartSource = std::variant<file_send::SharedBytes, std::filesystem::path>;

// One pullable piece of an offer.
struct Part {
  std::string name;  // the FileBegin name
  PartSource source;
  std::uint64_t size = 0;
};

// An offer ready to serve; immutable once built.
struct Prepared {
  std::vector<std::optional<Part>> parts;  // by part index; empty: a folder entry
  std::vector<std::string> names;          // files: the first kShownNames top-level names
  std::string text;                        // the inline text of a short text offer
  std::vector<std::optional<std::filesystem::path>> paths;  // files: per entry, the local file
  std::string kind;                        // "text", "image" or "files"
  file_send::SharedBytes manifest;         // files: "manifest.json"; null otherwise
  std::uint64_t total = 0;
  std::uint32_t count = 0;

  // Text: kTextTooLong past kTextMax bytes; image: the PNG encoder's texts
  // (at most encode::kOfferPngMax bytes of PNG); files: see `files`. Blocking.
  static std::expected<Prepared, std::string> from_content(const model::Content& content,
                                                           const model::AllowFn& allow);
  // The file list of `paths` (model::build, whose texts are the failures).
  // Skipped paths are logged and left out. Blocking.
  static std::expected<Prepared, std::string> files(const std::vector<std::filesystem::path>& paths,
                                                    const model::AllowFn& allow);

  wire::data::ClipOffer offer(std::uint32_t clip, bool paste) const;
  // The top-level items (name, is a folder), in list order, read back from
  // the manifest; empty without a manifest or when it cannot be read.
  std::vector<std::pair<std::string, bool>> top_entries() const;
};

// True when `text` written as a JSON string is at most kInlineMax bytes,
// quotes and escapes counted; counted in one pass, nothing is built.
bool text_fits_inline(std::string_view text);

// Part `index` of `prepared` (bytes shared, not copied); none for an index
// without a part.
std::optional<Part> part(const Prepared& prepared, std::uint32_t index);

// Called with the local file of a part that is about to be sent.
using LocalReadHook = std::function<void(const std::filesystem::path& path)>;

// Whether the peer may still have parts of `prepared`: asked before a part
// is sent and every kGateTick while it is sent.
using Gate = std::function<bool(const Prepared& prepared)>;
inline constexpr std::chrono::milliseconds kGateTick{250};

// The offers of one side of one session, and the sends that serve them.
class Offers {
 public:
  // The parts go out through `sends` (the app's AppState::file_sends, whose
  // acknowledgements the session's handler hands to it), which outlives the
  // store and the runtime its sends run on.
  Offers(file_send::Service& sends, boost::asio::any_io_executor ex,
         quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
  // Cancels the running sends.
  ~Offers();
  Offers(const Offers&) = delete;
  Offers& operator=(const Offers&) = delete;

  // Stores `prepared` under a fresh random id (never 0, never one in the
  // store), after dropping expired offers and, beyond kKept - 1, the oldest.
  std::uint32_t add(std::shared_ptr<const Prepared> prepared);

  // Sets the gate of every later send and of the running ones: a ClipGet
  // the gate refuses is not answered, and a running send it refuses stops
  // on its next tick (answered as a failed send). None: every send goes.
  void set_gate(Gate gate);

  // The offer `clip` while it is kept (not expired); null otherwise.
  std::shared_ptr<const Prepared> find(std::uint32_t clip) const;

  // Forgets the offer `clip`, so no later ClipGet of it is answered; a send
  // of one of its parts that runs goes on. Nothing when it is not stored.
  void remove(std::uint32_t clip);

  // Answers one ClipGet and returns at once; the send runs as a task. Not
  // answered: an unknown or expired offer ("clipboard: a ClipGet for an
  // unknown offer"), an unknown part ("clipboard: a ClipGet for an unknown
  // part"), xfer 0 (silently), an xfer being sent now, and a request beyond
  // kMaxSends running sends. `progress` (optional) holds the bytes sent;
  // `on_local_read` is called before a local file is sent. A failed send
  // answers ClipDone with kCouldNotSend. A peer can repeat these requests at
  // will: each of their lines is written at a bounded rate per store, with
  // the count of those left out (log::LimitedLine).
  void serve(const DataSender& tx, std::uint32_t clip, std::uint32_t index, std::uint32_t xfer,
             file_send::Progress progress, const LocalReadHook& on_local_read);

  // Transfer ids being sent now.
  std::set<std::uint32_t> sending() const;

 private:
  struct State;
  // The send of one part, then the bookkeeping of its end.
  static boost::asio::awaitable<void> send_part(std::shared_ptr<State> st, DataSender tx, std::uint32_t clip,
                                                std::uint32_t index, std::uint32_t xfer, Part p,
                                                file_send::Progress progress,
                                                std::shared_ptr<const Prepared> prepared);
  // Ends once the gate refuses `prepared`.
  static boost::asio::awaitable<void> gate_closes(std::shared_ptr<State> st, std::shared_ptr<const Prepared> prepared);
  std::shared_ptr<State> state_;
};

}  // namespace quillory::clipboard::offers
