#pragma once

// The data messages of a session (the content of Message::Data): session
// policy, chat, statistics, peer name and id, cursor, rumble, screenshots,
// microphone and camera, files and their acknowledgements, the file browser,
// the share box, clipboard and drag-and-drop, annotations, WebRTC, agent
// claims, restart, recording and privacy notices, terminal and port-forward
// streams.
//
//   wire::DataMsg ack = wire::data::FileAck{.id = 7, .got = 12, .high = 15, .missing = {3, 9}};
//   json::write(ack)   // {"FileAck":{"id":7,"got":12,"high":15,"missing":[3,9]}}
//
// Unit alternatives (AudioEnd, CursorHidden, CameraEnd, RestartHost) are the
// bare name or {"Name":null}; one-value alternatives {"Name":value}; the others
// {"Name":{fields}} with every field written. FileEnd is also read from the
// bare string "FileEnd" (exactly those 9 bytes) as id 0. FileBin is the sending
// side's form of a file chunk: it always goes as a binary frame, never as JSON
// (writing it as JSON is an error, and "FileBin" is unknown on input); a
// received chunk is a FileChunk. What each message means belongs to the
// feature that uses it. Plain values; any thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "core/service/wire.h"

namespace quillory_core::service::wire {

// The alternatives of DataMsg, in wire order (FileBin between FileAck and RtcOffer).
namespace data {

struct SessionPolicy {
  bool view_only = false;
  std::uint64_t revision = 0;
  bool operator==(const SessionPolicy&) const = default;
};
constexpr auto json_shape(json::Tag<SessionPolicy>) {
  return json::record("SessionPolicy",
                      json::req("view_only", &SessionPolicy::view_only),
                      json::def("revision", &SessionPolicy::revision));
}
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
constexpr auto json_shape(json::Tag<Clipboard>) { return json::value(&Clipboard::text); }
struct Chat {
  std::string text;
  bool operator==(const Chat&) const = default;
};
constexpr auto json_shape(json::Tag<Chat>) { return json::value(&Chat::text); }
struct FileBegin {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t chunks = 0;
  bool operator==(const FileBegin&) const = default;
};
constexpr auto json_shape(json::Tag<FileBegin>) {
  return json::record("FileBegin",
                      json::def("id", &FileBegin::id),
                      json::req("name", &FileBegin::name),
                      json::req("size", &FileBegin::size),
                      json::req("chunks", &FileBegin::chunks));
}
struct FileChunk {
  std::uint32_t id = 0;
  std::uint32_t index = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const FileChunk&) const = default;
};
constexpr auto json_shape(json::Tag<FileChunk>) {
  return json::record("FileChunk",
                      json::def("id", &FileChunk::id),
                      json::req("index", &FileChunk::index),
                      json::req("data", &FileChunk::data));
}
struct FileEnd {
  std::uint32_t id = 0;
  bool operator==(const FileEnd&) const = default;
};
constexpr auto json_shape(json::Tag<FileEnd>) {
  return json::record("FileEnd",
                      json::def("id", &FileEnd::id));
}
struct Audio {
  std::vector<std::uint8_t> data;
  bool operator==(const Audio&) const = default;
};
constexpr auto json_shape(json::Tag<Audio>) { return json::value(&Audio::data); }
struct AudioEnd {
  bool operator==(const AudioEnd&) const = default;
};
struct Stats {
  std::string text;  // the JSON text of a ClientStats
  bool operator==(const Stats&) const = default;
};
constexpr auto json_shape(json::Tag<Stats>) { return json::value(&Stats::text); }
struct ReverseRequest {
  std::string text;
  bool operator==(const ReverseRequest&) const = default;
};
constexpr auto json_shape(json::Tag<ReverseRequest>) { return json::value(&ReverseRequest::text); }
struct DisplayRotation {
  std::uint32_t value = 0;
  bool operator==(const DisplayRotation&) const = default;
};
constexpr auto json_shape(json::Tag<DisplayRotation>) { return json::value(&DisplayRotation::value); }
struct MediaNack {
  std::vector<std::uint16_t> seqs;
  bool operator==(const MediaNack&) const = default;
};
constexpr auto json_shape(json::Tag<MediaNack>) { return json::value(&MediaNack::seqs); }
struct Avatar {
  std::vector<std::uint8_t> data;
  bool operator==(const Avatar&) const = default;
};
constexpr auto json_shape(json::Tag<Avatar>) { return json::value(&Avatar::data); }
struct FsList {
  std::string path;
  bool operator==(const FsList&) const = default;
};
constexpr auto json_shape(json::Tag<FsList>) {
  return json::record("FsList",
                      json::req("path", &FsList::path));
}
struct FsEntries {
  std::string path;
  std::vector<FsEntry> entries;
  bool operator==(const FsEntries&) const = default;
};
constexpr auto json_shape(json::Tag<FsEntries>) {
  return json::record("FsEntries",
                      json::req("path", &FsEntries::path),
                      json::req("entries", &FsEntries::entries));
}
struct FsGet {
  std::string path;
  bool operator==(const FsGet&) const = default;
};
constexpr auto json_shape(json::Tag<FsGet>) {
  return json::record("FsGet",
                      json::req("path", &FsGet::path));
}
struct PeerName {
  std::string name;
  bool operator==(const PeerName&) const = default;
};
constexpr auto json_shape(json::Tag<PeerName>) { return json::value(&PeerName::name); }
struct PeerId {
  std::string id;
  bool operator==(const PeerId&) const = default;
};
constexpr auto json_shape(json::Tag<PeerId>) { return json::value(&PeerId::id); }
struct CursorPos {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const CursorPos&) const = default;
};
constexpr auto json_shape(json::Tag<CursorPos>) {
  return json::record("CursorPos",
                      json::req("x", &CursorPos::x),
                      json::req("y", &CursorPos::y));
}
struct CursorShape {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  std::vector<std::uint8_t> rgba_png;
  float scale = 0.0f;
  bool operator==(const CursorShape&) const = default;
};
constexpr auto json_shape(json::Tag<CursorShape>) {
  return json::record("CursorShape",
                      json::req("w", &CursorShape::w),
                      json::req("h", &CursorShape::h),
                      json::req("hot_x", &CursorShape::hot_x),
                      json::req("hot_y", &CursorShape::hot_y),
                      json::req("rgba_png", &CursorShape::rgba_png),
                      json::def("scale", &CursorShape::scale));
}
struct CursorHidden {
  bool operator==(const CursorHidden&) const = default;
};
struct Rumble {
  std::uint8_t slot = 0;
  std::uint8_t large = 0;
  std::uint8_t small = 0;
  bool operator==(const Rumble&) const = default;
};
constexpr auto json_shape(json::Tag<Rumble>) {
  return json::record("Rumble",
                      json::req("slot", &Rumble::slot),
                      json::req("large", &Rumble::large),
                      json::req("small", &Rumble::small));
}
struct ScreenshotReq {
  std::uint32_t id = 0;
  std::uint32_t max_width = 0;
  std::vector<std::uint32_t> missing;
  bool operator==(const ScreenshotReq&) const = default;
};
constexpr auto json_shape(json::Tag<ScreenshotReq>) {
  return json::record("ScreenshotReq",
                      json::req("id", &ScreenshotReq::id),
                      json::req("max_width", &ScreenshotReq::max_width),
                      json::def("missing", &ScreenshotReq::missing));
}
struct ScreenshotBegin {
  std::uint32_t id = 0;
  std::uint32_t size = 0;
  std::uint32_t chunks = 0;
  std::string error;
  bool operator==(const ScreenshotBegin&) const = default;
};
constexpr auto json_shape(json::Tag<ScreenshotBegin>) {
  return json::record("ScreenshotBegin",
                      json::req("id", &ScreenshotBegin::id),
                      json::req("size", &ScreenshotBegin::size),
                      json::req("chunks", &ScreenshotBegin::chunks),
                      json::def("error", &ScreenshotBegin::error));
}
struct ScreenshotChunk {
  std::uint32_t id = 0;
  std::uint32_t index = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const ScreenshotChunk&) const = default;
};
constexpr auto json_shape(json::Tag<ScreenshotChunk>) {
  return json::record("ScreenshotChunk",
                      json::req("id", &ScreenshotChunk::id),
                      json::req("index", &ScreenshotChunk::index),
                      json::req("data", &ScreenshotChunk::data));
}
struct HostRate {
  std::uint32_t kbps = 0;
  bool restart = false;
  bool operator==(const HostRate&) const = default;
};
constexpr auto json_shape(json::Tag<HostRate>) {
  return json::record("HostRate",
                      json::req("kbps", &HostRate::kbps),
                      json::def("restart", &HostRate::restart));
}
struct MicWanted {
  bool on = false;
  bool operator==(const MicWanted&) const = default;
};
constexpr auto json_shape(json::Tag<MicWanted>) { return json::value(&MicWanted::on); }
struct BoxList {
  std::vector<BoxItem> items;
  bool operator==(const BoxList&) const = default;
};
constexpr auto json_shape(json::Tag<BoxList>) {
  return json::record("BoxList",
                      json::req("items", &BoxList::items));
}
struct BoxGet {
  std::uint32_t id = 0;
  bool operator==(const BoxGet&) const = default;
};
constexpr auto json_shape(json::Tag<BoxGet>) {
  return json::record("BoxGet",
                      json::req("id", &BoxGet::id));
}
struct FileResend {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> missing;
  bool operator==(const FileResend&) const = default;
};
constexpr auto json_shape(json::Tag<FileResend>) {
  return json::record("FileResend",
                      json::req("id", &FileResend::id),
                      json::req("missing", &FileResend::missing));
}
struct CameraWanted {
  bool on = false;
  bool operator==(const CameraWanted&) const = default;
};
constexpr auto json_shape(json::Tag<CameraWanted>) { return json::value(&CameraWanted::on); }
struct CameraEnd {
  bool operator==(const CameraEnd&) const = default;
};
struct Privacy {
  bool on = false;
  bool operator==(const Privacy&) const = default;
};
constexpr auto json_shape(json::Tag<Privacy>) { return json::value(&Privacy::on); }
struct FileAck {
  std::uint32_t id = 0;
  std::uint32_t got = 0;
  std::uint32_t high = 0;
  std::vector<std::uint32_t> missing;
  bool operator==(const FileAck&) const = default;
};
constexpr auto json_shape(json::Tag<FileAck>) {
  return json::record("FileAck",
                      json::req("id", &FileAck::id),
                      json::req("got", &FileAck::got),
                      json::req("high", &FileAck::high),
                      json::req("missing", &FileAck::missing));
}
// Chunk sizes of a file transfer: a sender whose announcement is acknowledged
// sends 1,191-byte chunks as binary frames, one that hears nothing sends
// 2,048-byte FileChunk messages. FileBegin counts its chunks in the size of the
// mode it is in, so a receiver can tell the mode from a chunk's length.
inline constexpr std::uint32_t kFastChunkBytes = 1191;
inline constexpr std::uint32_t kSlowChunkBytes = 2048;
struct FileBin {
  std::uint32_t id = 0;
  std::uint32_t index = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const FileBin&) const = default;
};
constexpr auto json_shape(json::Tag<FileBin>) {
  return json::record("FileBin",
                      json::req("id", &FileBin::id),
                      json::req("index", &FileBin::index),
                      json::req("data", &FileBin::data));
}
struct RtcOffer {
  std::string sdp;
  std::vector<std::string> stun;
  bool operator==(const RtcOffer&) const = default;
};
constexpr auto json_shape(json::Tag<RtcOffer>) {
  return json::record("RtcOffer",
                      json::req("sdp", &RtcOffer::sdp),
                      json::def("stun", &RtcOffer::stun));
}
struct RtcAnswer {
  std::string sdp;
  std::string error;
  bool operator==(const RtcAnswer&) const = default;
};
constexpr auto json_shape(json::Tag<RtcAnswer>) {
  return json::record("RtcAnswer",
                      json::def("sdp", &RtcAnswer::sdp),
                      json::def("error", &RtcAnswer::error));
}
struct AgentClaim {
  std::string token;
  bool operator==(const AgentClaim&) const = default;
};
constexpr auto json_shape(json::Tag<AgentClaim>) {
  return json::record("AgentClaim",
                      json::req("token", &AgentClaim::token));
}
struct AgentClaimed {
  std::string error;
  bool operator==(const AgentClaimed&) const = default;
};
constexpr auto json_shape(json::Tag<AgentClaimed>) {
  return json::record("AgentClaimed",
                      json::def("error", &AgentClaimed::error));
}
struct AnnotStroke {
  std::uint32_t id = 0;
  std::uint32_t color = 0;
  std::uint16_t width = 0;
  std::uint8_t tool = 0;
  std::uint16_t chunk = 0;
  bool done = false;
  std::uint16_t chunks = 0;
  std::vector<std::uint16_t> pts;
  bool operator==(const AnnotStroke&) const = default;
};
constexpr auto json_shape(json::Tag<AnnotStroke>) {
  return json::record("AnnotStroke",
                      json::req("id", &AnnotStroke::id),
                      json::def("color", &AnnotStroke::color),
                      json::def("width", &AnnotStroke::width),
                      json::def("tool", &AnnotStroke::tool),
                      json::def("chunk", &AnnotStroke::chunk),
                      json::def("done", &AnnotStroke::done),
                      json::def("chunks", &AnnotStroke::chunks),
                      json::def("pts", &AnnotStroke::pts));
}
struct AnnotUndo {
  std::uint32_t id = 0;
  bool operator==(const AnnotUndo&) const = default;
};
constexpr auto json_shape(json::Tag<AnnotUndo>) {
  return json::record("AnnotUndo",
                      json::req("id", &AnnotUndo::id));
}
struct AnnotClear {
  std::uint32_t upto = 0;
  bool operator==(const AnnotClear&) const = default;
};
constexpr auto json_shape(json::Tag<AnnotClear>) {
  return json::record("AnnotClear",
                      json::def("upto", &AnnotClear::upto));
}
struct AnnotFade {
  bool on = false;
  bool operator==(const AnnotFade&) const = default;
};
constexpr auto json_shape(json::Tag<AnnotFade>) { return json::value(&AnnotFade::on); }
struct RestartHost {
  bool operator==(const RestartHost&) const = default;
};
struct RestartAck {
  std::string error;
  std::uint32_t delay_s = 0;
  bool operator==(const RestartAck&) const = default;
};
constexpr auto json_shape(json::Tag<RestartAck>) {
  return json::record("RestartAck",
                      json::def("error", &RestartAck::error),
                      json::def("delay_s", &RestartAck::delay_s));
}
struct Recording {
  bool on = false;
  bool operator==(const Recording&) const = default;
};
constexpr auto json_shape(json::Tag<Recording>) { return json::value(&Recording::on); }
struct TermOpen {
  std::uint32_t id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TermOpen&) const = default;
};
constexpr auto json_shape(json::Tag<TermOpen>) {
  return json::record("TermOpen",
                      json::req("id", &TermOpen::id),
                      json::req("cols", &TermOpen::cols),
                      json::req("rows", &TermOpen::rows));
}
struct TermData {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const TermData&) const = default;
};
constexpr auto json_shape(json::Tag<TermData>) {
  return json::record("TermData",
                      json::req("id", &TermData::id),
                      json::req("seq", &TermData::seq),
                      json::req("data", &TermData::data));
}
struct TermAck {
  std::uint32_t id = 0;
  std::uint32_t ack = 0;
  std::vector<std::uint32_t> sack;
  std::uint32_t wnd = 0;
  bool operator==(const TermAck&) const = default;
};
constexpr auto json_shape(json::Tag<TermAck>) {
  return json::record("TermAck",
                      json::req("id", &TermAck::id),
                      json::req("ack", &TermAck::ack),
                      json::req("sack", &TermAck::sack),
                      json::req("wnd", &TermAck::wnd));
}
struct TermResize {
  std::uint32_t id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TermResize&) const = default;
};
constexpr auto json_shape(json::Tag<TermResize>) {
  return json::record("TermResize",
                      json::req("id", &TermResize::id),
                      json::req("cols", &TermResize::cols),
                      json::req("rows", &TermResize::rows));
}
struct TermClose {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::string reason;
  bool operator==(const TermClose&) const = default;
};
constexpr auto json_shape(json::Tag<TermClose>) {
  return json::record("TermClose",
                      json::req("id", &TermClose::id),
                      json::req("seq", &TermClose::seq),
                      json::def("reason", &TermClose::reason));
}
// The numbers that tie a clipboard or drag exchange together, all unsigned
// 32-bit: an offer id (`clip`) names one stored offer of the side that made
// it; a part index (`index`) one part of that offer; a transfer id (`xfer`)
// the file transfer that carries the part, drawn by the side that pulls it
// and announced in its ClipGet. Offer and transfer ids are random and never
// kNoId: in DragOffer::clip it says that nothing is being dragged, and a
// ClipGet whose xfer is kNoId names no transfer and is never served.
inline constexpr std::uint32_t kNoId = 0;
// The part index of the file list ("manifest.json") of a "files" offer: all
// 32 bits set, far above the index of any entry, so that it names no entry.
inline constexpr std::uint32_t kManifestIndex = 0xFFFFFFFFu;

struct ClipWatch {
  bool on = false;
  bool operator==(const ClipWatch&) const = default;
};
constexpr auto json_shape(json::Tag<ClipWatch>) { return json::value(&ClipWatch::on); }
struct ClipOffer {
  std::uint32_t clip = 0;
  std::string kind;
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::vector<std::string> names;
  std::string text;
  bool paste = false;
  bool operator==(const ClipOffer&) const = default;
};
constexpr auto json_shape(json::Tag<ClipOffer>) {
  return json::record("ClipOffer",
                      json::req("clip", &ClipOffer::clip),
                      json::req("kind", &ClipOffer::kind),
                      json::def("count", &ClipOffer::count),
                      json::def("total", &ClipOffer::total),
                      json::def("names", &ClipOffer::names),
                      json::def("text", &ClipOffer::text),
                      json::def("paste", &ClipOffer::paste));
}
struct ClipGet {
  std::uint32_t clip = 0;
  std::uint32_t index = 0;
  std::uint32_t xfer = 0;
  bool operator==(const ClipGet&) const = default;
};
constexpr auto json_shape(json::Tag<ClipGet>) {
  return json::record("ClipGet",
                      json::req("clip", &ClipGet::clip),
                      json::req("index", &ClipGet::index),
                      json::req("xfer", &ClipGet::xfer));
}
struct ClipDone {
  std::uint32_t clip = 0;
  bool ok = false;
  std::string error;
  bool operator==(const ClipDone&) const = default;
};
constexpr auto json_shape(json::Tag<ClipDone>) {
  return json::record("ClipDone",
                      json::req("clip", &ClipDone::clip),
                      json::req("ok", &ClipDone::ok),
                      json::def("error", &ClipDone::error));
}
struct FwdOpen {
  std::uint32_t id = 0;
  std::string service;
  bool operator==(const FwdOpen&) const = default;
};
constexpr auto json_shape(json::Tag<FwdOpen>) {
  return json::record("FwdOpen",
                      json::req("id", &FwdOpen::id),
                      json::req("service", &FwdOpen::service));
}
struct FwdData {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const FwdData&) const = default;
};
constexpr auto json_shape(json::Tag<FwdData>) {
  return json::record("FwdData",
                      json::req("id", &FwdData::id),
                      json::req("seq", &FwdData::seq),
                      json::req("data", &FwdData::data));
}
struct FwdAck {
  std::uint32_t id = 0;
  std::uint32_t ack = 0;
  std::vector<std::uint32_t> sack;
  std::uint32_t wnd = 0;
  bool operator==(const FwdAck&) const = default;
};
constexpr auto json_shape(json::Tag<FwdAck>) {
  return json::record("FwdAck",
                      json::req("id", &FwdAck::id),
                      json::req("ack", &FwdAck::ack),
                      json::req("sack", &FwdAck::sack),
                      json::req("wnd", &FwdAck::wnd));
}
struct FwdClose {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::string reason;
  bool operator==(const FwdClose&) const = default;
};
constexpr auto json_shape(json::Tag<FwdClose>) {
  return json::record("FwdClose",
                      json::req("id", &FwdClose::id),
                      json::req("seq", &FwdClose::seq),
                      json::def("reason", &FwdClose::reason));
}
struct DropFiles {
  std::uint32_t clip = 0;
  double x = 0.0;
  double y = 0.0;
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::vector<std::string> names;
  bool operator==(const DropFiles&) const = default;
};
constexpr auto json_shape(json::Tag<DropFiles>) {
  return json::record("DropFiles",
                      json::req("clip", &DropFiles::clip),
                      json::req("x", &DropFiles::x),
                      json::req("y", &DropFiles::y),
                      json::req("count", &DropFiles::count),
                      json::req("total", &DropFiles::total),
                      json::def("names", &DropFiles::names));
}
struct DragOut {
  std::uint32_t seq = 0;
  bool operator==(const DragOut&) const = default;
};
constexpr auto json_shape(json::Tag<DragOut>) {
  return json::record("DragOut",
                      json::req("seq", &DragOut::seq));
}
struct DragOffer {
  std::uint32_t seq = 0;
  std::uint32_t clip = 0;
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::vector<std::string> names;
  std::vector<bool> folders;
  bool operator==(const DragOffer&) const = default;
};
constexpr auto json_shape(json::Tag<DragOffer>) {
  return json::record("DragOffer",
                      json::req("seq", &DragOffer::seq),
                      json::req("clip", &DragOffer::clip),
                      json::def("count", &DragOffer::count),
                      json::def("total", &DragOffer::total),
                      json::def("names", &DragOffer::names),
                      json::def("folders", &DragOffer::folders));
}
struct DragEnd {
  std::uint32_t seq = 0;
  bool dropped = false;
  bool release = false;
  bool operator==(const DragEnd&) const = default;
};
constexpr auto json_shape(json::Tag<DragEnd>) {
  return json::record("DragEnd",
                      json::req("seq", &DragEnd::seq),
                      json::req("dropped", &DragEnd::dropped),
                      json::def("release", &DragEnd::release));
}
}  // namespace data

struct DataMsg : std::variant<
    data::SessionPolicy,
    data::Clipboard,
    data::Chat,
    data::FileBegin,
    data::FileChunk,
    data::FileEnd,
    data::Audio,
    data::AudioEnd,
    data::Stats,
    data::ReverseRequest,
    data::DisplayRotation,
    data::MediaNack,
    data::Avatar,
    data::FsList,
    data::FsEntries,
    data::FsGet,
    data::PeerName,
    data::PeerId,
    data::CursorPos,
    data::CursorShape,
    data::CursorHidden,
    data::Rumble,
    data::ScreenshotReq,
    data::ScreenshotBegin,
    data::ScreenshotChunk,
    data::HostRate,
    data::MicWanted,
    data::BoxList,
    data::BoxGet,
    data::FileResend,
    data::CameraWanted,
    data::CameraEnd,
    data::Privacy,
    data::FileAck,
    data::FileBin,
    data::RtcOffer,
    data::RtcAnswer,
    data::AgentClaim,
    data::AgentClaimed,
    data::AnnotStroke,
    data::AnnotUndo,
    data::AnnotClear,
    data::AnnotFade,
    data::RestartHost,
    data::RestartAck,
    data::Recording,
    data::TermOpen,
    data::TermData,
    data::TermAck,
    data::TermResize,
    data::TermClose,
    data::ClipWatch,
    data::ClipOffer,
    data::ClipGet,
    data::ClipDone,
    data::FwdOpen,
    data::FwdData,
    data::FwdAck,
    data::FwdClose,
    data::DropFiles,
    data::DragOut,
    data::DragOffer,
    data::DragEnd> {
  using variant::variant;
};

constexpr auto json_shape(json::Tag<DataMsg>) {
  return json::variants<DataMsg>(
      "DataMsg",
      json::alt<data::SessionPolicy>("SessionPolicy"),
      json::alt<data::Clipboard>("Clipboard"),
      json::alt<data::Chat>("Chat"),
      json::alt<data::FileBegin>("FileBegin"),
      json::alt<data::FileChunk>("FileChunk"),
      json::alt<data::FileEnd>("FileEnd").accept_bare_name(),
      json::alt<data::Audio>("Audio"),
      json::alt<data::AudioEnd>("AudioEnd"),
      json::alt<data::Stats>("Stats"),
      json::alt<data::ReverseRequest>("ReverseRequest"),
      json::alt<data::DisplayRotation>("DisplayRotation"),
      json::alt<data::MediaNack>("MediaNack"),
      json::alt<data::Avatar>("Avatar"),
      json::alt<data::FsList>("FsList"),
      json::alt<data::FsEntries>("FsEntries"),
      json::alt<data::FsGet>("FsGet"),
      json::alt<data::PeerName>("PeerName"),
      json::alt<data::PeerId>("PeerId"),
      json::alt<data::CursorPos>("CursorPos"),
      json::alt<data::CursorShape>("CursorShape"),
      json::alt<data::CursorHidden>("CursorHidden"),
      json::alt<data::Rumble>("Rumble"),
      json::alt<data::ScreenshotReq>("ScreenshotReq"),
      json::alt<data::ScreenshotBegin>("ScreenshotBegin"),
      json::alt<data::ScreenshotChunk>("ScreenshotChunk"),
      json::alt<data::HostRate>("HostRate"),
      json::alt<data::MicWanted>("MicWanted"),
      json::alt<data::BoxList>("BoxList"),
      json::alt<data::BoxGet>("BoxGet"),
      json::alt<data::FileResend>("FileResend"),
      json::alt<data::CameraWanted>("CameraWanted"),
      json::alt<data::CameraEnd>("CameraEnd"),
      json::alt<data::Privacy>("Privacy"),
      json::alt<data::FileAck>("FileAck"),
      json::alt<data::FileBin>("FileBin").never_json(),
      json::alt<data::RtcOffer>("RtcOffer"),
      json::alt<data::RtcAnswer>("RtcAnswer"),
      json::alt<data::AgentClaim>("AgentClaim"),
      json::alt<data::AgentClaimed>("AgentClaimed"),
      json::alt<data::AnnotStroke>("AnnotStroke"),
      json::alt<data::AnnotUndo>("AnnotUndo"),
      json::alt<data::AnnotClear>("AnnotClear"),
      json::alt<data::AnnotFade>("AnnotFade"),
      json::alt<data::RestartHost>("RestartHost"),
      json::alt<data::RestartAck>("RestartAck"),
      json::alt<data::Recording>("Recording"),
      json::alt<data::TermOpen>("TermOpen"),
      json::alt<data::TermData>("TermData"),
      json::alt<data::TermAck>("TermAck"),
      json::alt<data::TermResize>("TermResize"),
      json::alt<data::TermClose>("TermClose"),
      json::alt<data::ClipWatch>("ClipWatch"),
      json::alt<data::ClipOffer>("ClipOffer"),
      json::alt<data::ClipGet>("ClipGet"),
      json::alt<data::ClipDone>("ClipDone"),
      json::alt<data::FwdOpen>("FwdOpen"),
      json::alt<data::FwdData>("FwdData"),
      json::alt<data::FwdAck>("FwdAck"),
      json::alt<data::FwdClose>("FwdClose"),
      json::alt<data::DropFiles>("DropFiles"),
      json::alt<data::DragOut>("DragOut"),
      json::alt<data::DragOffer>("DragOffer"),
      json::alt<data::DragEnd>("DragEnd"));
}

}  // namespace quillory_core::service::wire
