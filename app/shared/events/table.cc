#include "app/shared/events/table.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "app/shared/events/events.h"
#include "app/shared/events/type_text.h"

namespace quillory::events {
namespace {

using Id = std::uint64_t;
using Nothing = std::monostate;  // written as null

template <class T>
constexpr EventSpec typed(std::string_view name, Target target = Target::All) {
  return {name, &type_text<T>, {}, target};
}
// A payload whose record belongs to a subsystem that declares its shape
// later, or one built by hand: its type as text.
constexpr EventSpec spelled(std::string_view name, std::string_view text, Target target = Target::All) {
  return {name, nullptr, text, target};
}

constexpr EventSpec kEvents[] = {
    spelled("account", "AccountStatus"),
    typed<json::Value>("account-alert"),
    typed<json::Value>("account-data-changed"),
    typed<std::string>("agent-badge", Target::OneWindow),
    spelled("annot-ink", "OverlayPayload", Target::OneWindow),
    typed<std::vector<Id>>("annot-sessions"),
    typed<ApprovePw>("approve-pw", Target::OneWindow),
    typed<AuthPrompt>("auth-prompt"),
    typed<DataPayload>("chat-msg"),
    spelled("clip-done", "DoneEvent"),
    spelled("clip-offer", "OfferEvent"),
    spelled("clip-progress", "ProgressEvent"),
    typed<DataPayload>("clipboard"),
    typed<ConnPhase>("conn-phase"),
    // Built by host_utils::connected_payload.
    spelled("controller-connected", "{name:string,battery:i32|null}"),
    typed<DataPayload>("data-clip"),
    typed<Nothing>("deep-link"),
    typed<std::string>("device-name"),
    spelled("drag-out-ended", "EndedEvent"),
    spelled("drag-out-started", "StartedEvent"),
    typed<FileBeginPayload>("file-begin"),
    typed<FileProgressPayload>("file-progress"),
    typed<FilePayload>("file-recv"),
    typed<FileProgressPayload>("file-send-progress"),  // `received`: the bytes the peer holds of a file sent to it
    spelled("forward-access", "ForwardAccess"),
    typed<Nothing>("forwards-changed"),
    typed<FsAccess>("fs-access"),
    typed<FsEntriesPayload>("fs-entries"),
    typed<Nothing>("fullscreen-toggle"),
    typed<DataPayload>("host-chat"),
    spelled("host-recording", "HostRecState"),
    spelled("host-recording-saved", "RecordingSaved"),
    typed<PlayStats>("host-stats"),
    typed<Nothing>("kbd-engaged"),
    typed<Nothing>("kbd-leave"),
    typed<Nothing>("kbd-released"),
    typed<json::Value>("kvm-progress"),
    spelled("local-caps", "LocalCaps"),
    typed<std::string>("node-id"),
    typed<std::uint16_t>("node-port"),
    typed<Nothing>("node-version-error"),
    typed<json::Value>("open-screen"),
    typed<AvatarPayload>("peer-avatar"),
    typed<std::pair<std::string, std::string>>("peer-id"),    // [peer, id]
    typed<std::pair<std::string, std::string>>("peer-name"),  // [peer, name]
    spelled("peer-recording", "PeerRecording"),
    typed<std::tuple<Id, bool>>("play-camera-wanted"),                      // [id, wanted]
    typed<std::tuple<Id, std::string, std::string>>("play-decoder"),        // [id, name, "hw" or "na"]
    typed<std::tuple<Id, std::uint32_t, std::uint32_t>>("play-dims"),       // [id, w, h]
    typed<Id>("play-ended"),
    typed<std::tuple<Id, bool>>("play-mic-wanted"),                         // [id, wanted]
    typed<std::tuple<Id, bool>>("play-policy"),                             // [id, viewOnly]
    typed<std::tuple<Id, bool>>("play-privacy"),                            // [id, on]
    typed<Id>("play-ready"),
    typed<std::tuple<Id, bool>>("play-recording"),                          // [id, on]
    typed<std::tuple<Id, std::string, std::uint32_t>>("play-restart"),      // [id, error, delaySec]
    typed<PlayRtt>("play-rtt"),
    typed<PlayVStats>("play-vstats"),
    spelled("rec-state", "RecState"),
    typed<ReverseReq>("reverse-request"),
    typed<SessionEvent>("session"),
    typed<Nothing>("session-links"),
    typed<std::string>("session-password"),
    typed<json::Value>("session-reattached", Target::OneWindow),
    spelled("share-box", "BoxView"),
    spelled("terminal-access", "TerminalAccess"),
    spelled("terminal-closed", "TermClosed"),
    spelled("terminal-data", "TermData"),
    spelled("terminal-opened", "TermOpened"),
    spelled("terminal-session", "SessionUpdate"),
    typed<Nothing>("tunnels-changed"),
    typed<Nothing>("window-blur"),
};

static_assert(std::size(kEvents) == kEventCount);
static_assert(std::ranges::is_sorted(kEvents, {}, &EventSpec::name));

}  // namespace

std::span<const EventSpec> event_table() { return kEvents; }

const EventSpec* find_event(std::string_view name) {
  auto it = std::ranges::lower_bound(kEvents, name, {}, &EventSpec::name);
  return it != std::end(kEvents) && it->name == name ? &*it : nullptr;
}

}  // namespace quillory::events
