#include "app/shared/i18n/i18n.h"

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

namespace quillory::i18n {
namespace {

// The catalogue as it ships: one JSON object, key to English text.
constexpr const char kCatalogueJson[] = R"json({
  "alert.offline.title": "{name} is offline",
  "alert.offline.body": "It is offline since {since}.",
  "alert.online.title": "{name} is back online",
  "alert.online.body": "It was offline for {time}.",
  "alert.disk.title": "{name}: the disk is almost full",
  "alert.disk.body": "{mount} has {free} free of {total}.",
  "alert.many": "{n} alerts from your devices",
  "err.online": "go online first",
  "err.signIn": "sign in to your Quillory account first",
  "tunnel.badTarget": "Give the address of the local service, for example nas.local:8123.",
  "tunnel.noService": "The Quillory service does not run on this computer. Install the Quillory package, or turn on \"One Quillory ID for this Mac\" in Settings → Security.",
  "forward.noDevice": "This computer is not in the account now, or it has no Quillory ID yet.",
  "forward.needPassword": "The other computer asks for a password. Turn on unattended access on it (Settings → Security), or save its password on the Devices page.",
  "forward.timeout": "The other computer did not answer.",
  "forward.oldHost": "The other computer does not share services yet. Update Quillory on it to 0.1.65 or newer, and make a tunnel there.",
  "forward.gone": "This forward is closed.",
  "err.otherUser": "another user of this Mac uses Quillory now",
  "err.guestConnect": "Sign in to connect to other computers.",
  "err.defaultPwShort": "The default password must have 8 characters or more.",
  "err.relayAuthGuest": "the Quillory relay refused the guest key of this device; trying again with a new key",
  "err.denied": "Connection denied.",
  "guest.aiNoKey": "This computer is not online yet. Try again in a moment.",
  "guest.aiNotGuest": "This computer is not in guest mode. Only a guest computer can be linked for AI agents.",
  "guest.aiOff": "AI agent control is off on this computer. The person at the computer must turn it on first.",
  "guest.aiViewOnly": "A view-only session cannot link this computer for AI agents.",
  "vault.wrong": "The account password is not correct.",
  "vault.stale": "Your saved passwords were locked with an older account password. Type the older password, or start again.",
  "vault.format": "The saved passwords of your account have an unknown format. Update Quillory.",
  "vault.busy": "The saved passwords did not open. Try again.",
  "devices.aiNeedsId": "Only a device with a 9-digit Quillory ID can be linked for AI agents.",
  "devices.aiNeedsPw": "Save the password of this device first.",
  "devices.aiBadPw": "The saved password is wrong. Edit the device and type the correct password.",
  "devices.aiTimeout": "The other computer did not allow the connection in time.",
  "devices.aiOldHost": "The other computer did not answer. It must run a new version of Quillory in guest mode.",
  "err.clipboard": "couldn't send the clipboard",
  "err.message": "couldn't send the message",
  "err.file": "couldn't send the file",
  "err.session": "session not found",
  "perm.micDriverPrompt": "Quillory wants to install \"Quillory Microphone\", so that a meeting app on this Mac can use the microphone of the other computer.",
  "err.micRecorder": "no microphone recorder found",
  "err.cameraHost": "The host has no Quillory Camera. On the host, open Settings → General → Setup, and install the meeting camera.",
  "err.micOutput": "couldn't open the microphone output",
  "err.videoRecv": "couldn't start the video receiver",
  "err.spawn": "failed to start",
  "stream.fpsRequested": "requested",
  "title.approve": "Quillory — Connection request",
  "title.files": "Quillory — Files",
  "title.terminal": "Quillory — Terminal",
  "title.agentBadge": "Quillory — AI agent",
  "title.annotOverlay": "Quillory — Drawing",
  "tray.show": "Show Quillory",
  "tray.quit": "Quit",
  "stream.mbitTarget": "Mbit target",
  "stream.msEncode": "ms encode",
  "err.portInUse": "Port is in use — pick a different one in Settings → Network, or leave it empty",
  "err.relayResolve": "Could not resolve the relay server",
  "err.relayAuth": "the Quillory relay refused this device; sign in again",
  "err.badTarget": "Invalid ID or IP",
  "host.gstFailed": "(gst failed to start)",
  "host.ffmpegFailed": "(ffmpeg failed to start)",
  "host.encodeFailed": "Video encoder failed to start — no encoder worked; tried",
  "host.screenPermission": "macOS has not allowed Screen Recording for Quillory on the host. On the host, open System Settings → Privacy & Security → Screen & System Audio Recording, allow Quillory, then restart Quillory.",
  "err.identityChanged": "The identity behind this device has changed. Accept the new identity and reconnect?",
  "err.downgrade": "This device answered with an old, less safe protocol, but it used the new protocol before. Quillory stopped the connection. Update Quillory on the device. If it is up to date, a person in the middle can be on the connection.",
  "rec.needsBuiltin": "Recording needs the built-in player. Turn off Settings → Streaming → Native player, and connect again.",
  "rec.cannotStart": "Cannot start the recording",
  "rec.notRecording": "This session is not recorded.",
  "rec.noVideo": "No keyframe came from the host, so no file was written.",
  "err.noTarget": "Type a Quillory ID or an address.",
  "terminalOnly.notConnected": "The terminal is not connected.",
  "terminalOnly.viewOnly": "The host allows viewing only.",
  "terminalOnly.noAnswer": "The other computer did not answer.",
  "terminalOnly.wrongPassword": "The password is not correct.",
  "terminalOnly.noTerminal": "This computer does not allow a remote terminal. Turn on Settings → Security → \"Allow a remote terminal\" on it, or update Quillory on it.",
  "terminalOnly.lost": "The connection to the other computer stopped.",
  "terminalOnly.hostEnded": "The other computer ended the connection.",
  "terminalOnly.network": "This computer went to another network."
})json";

// The parsed catalogue: the texts, and the map of views into them. A deque
// never moves what it holds, so the views stay valid.
struct Store {
  std::deque<std::string> texts;
  Catalogue map;
};

Store* build() {
  auto* store = new Store();  // lives for the whole process: views into it are handed out
  const auto parsed = nlohmann::json::parse(kCatalogueJson);
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) continue;
    const std::string& k = store->texts.emplace_back(key);
    const std::string& v = store->texts.emplace_back(value.get<std::string>());
    store->map.emplace(k, v);
  }
  return store;
}

}  // namespace

const Catalogue& en() {
  static const Store* store = build();  // magic statics: built once, callers wait
  return store->map;
}

std::string_view t(std::string_view key) {
  const Catalogue& map = en();
  auto it = map.find(key);
  return it == map.end() ? key : it->second;
}

}  // namespace quillory::i18n
