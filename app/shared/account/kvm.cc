#include "app/shared/account/kvm.h"

#include <algorithm>
#include <vector>

#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/primitives.h"

namespace quillory::account::kvm {

namespace {

// The width of the payload's Base64 lines, as base64 -d and mail tools
// write them.
constexpr std::size_t kBase64Line = 76;

// The end of both scripts' subshell. bash ignores `set -e` inside a
// command whose status a `||` tests, so the status is tested on a line of
// its own: the subshell stops at its first failing command, and only then is
// the failure marker printed.
constexpr std::string_view kFailureTail = ") 2>&1\n[ $? -eq 0 ] || echo QUILLORY_FAILED\n";

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

}  // namespace

std::optional<std::string> kvm_host(std::string_view typed) {
  std::string_view rest = text::trim(typed);
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  rest = rest.substr(0, rest.find_first_of("#/?"));
  rest = text::trim(rest);
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), host_char)) return std::nullopt;
  return std::string(rest);
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) { return text::hex_encode(bytes); }

std::optional<std::string> marked(std::string_view text, std::string_view marker) {
  for (std::string_view line : text::split_lines(text)) {
    if (line.starts_with(marker)) return std::string(text::trim(line.substr(marker.size())));
  }
  return std::nullopt;
}

std::string tail(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view line : text::split_lines(text)) {
    if (!text::trim(line).empty()) kept.push_back(line);
  }
  const std::size_t from = kept.size() > kTailLines ? kept.size() - kTailLines : 0;
  std::string out;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string install_script(std::span<const std::uint8_t> package, std::string_view setup_json,
                           std::string_view server) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "# Quillory mode: the install, written by the Quillory app. The app deletes this file after the run.\n";
  s += "umask 077\n";
  s += "D=$(mktemp -d)\n";
  s += "trap 'rm -rf \"$D\"' EXIT\n";
  s += "(\n";
  s += "set -e\n";
  s += "base64 -d > \"$D/p.tgz\" <<'QUILLORY_PAYLOAD'\n";
  const std::string payload = text::base64(package);
  for (std::size_t at = 0; at < payload.size(); at += kBase64Line) {
    s.append(payload, at, kBase64Line);
    s += '\n';
  }
  s += "QUILLORY_PAYLOAD\n";
  s += "echo \"" + hex(quillory_core::crypto::sha256(package)) + "  $D/p.tgz\" | sha256sum -c --quiet\n";
  // The package is first unpacked in the private folder and refused when one
  // of its three entries is a link, before the running install is touched:
  // the mode changes and the unit's install below would act on the link's
  // target. Links inside lib stay links; their mode is not changed.
  s += "mkdir \"$D/x\"\n";
  s += "tar --no-same-owner -xzf \"$D/p.tgz\" -C \"$D/x\"\n";
  s += "for f in quillory-service lib quillory-kvm.service; do\n";
  s += "  if [ -L \"$D/x/$f\" ]; then echo \"the package's $f is a link\"; exit 1; fi\n";
  s += "done\n";
  s += "rm -rf \"$D/x\"\n";
  s += "systemctl stop quillory-kvm 2>/dev/null || true\n";
  s += "mkdir -p /opt/quillory\n";
  s += "tar --no-same-owner -xzf \"$D/p.tgz\" -C /opt/quillory\n";
  s += "chmod 755 /opt/quillory /opt/quillory/quillory-service /opt/quillory/lib\n";
  s += "find /opt/quillory/lib -mindepth 1 -maxdepth 1 ! -type l -exec chmod 644 {} +\n";
  s += "chmod 644 /opt/quillory/quillory-kvm.service\n";
  s += "install -m 644 /opt/quillory/quillory-kvm.service /etc/systemd/system/quillory-kvm.service\n";
  s += "systemctl daemon-reload\n";
  s += "export LD_LIBRARY_PATH=/opt/quillory/lib\n";
  s += "/opt/quillory/quillory-service kvm-setup <<'QUILLORY_ACCOUNT'\n";
  s += setup_json;
  s += "\nQUILLORY_ACCOUNT\n";
  s += "echo \"QUILLORY_PROOF $(/opt/quillory/quillory-service kvm-proof " + shell_quote(server) + ")\"\n";
  s += "echo \"QUILLORY_CHECK $(/opt/quillory/quillory-service kvm-check)\"\n";
  s += kFailureTail;
  s += "exit 0\n";
  return s;
}

std::string enroll_script(std::string_view server, std::string_view email, std::string_view token) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "# Quillory mode: the enrollment, written by the Quillory app. The app deletes this file after the run.\n";
  s += "(\n";
  s += "set -e\n";
  s += "export LD_LIBRARY_PATH=/opt/quillory/lib\n";
  s += "/opt/quillory/quillory-service kvm-enroll " + shell_quote(server) + " " + shell_quote(email) +
       " <<'QUILLORY_TOKEN'\n";
  s += token;
  s += "\nQUILLORY_TOKEN\n";
  s += "systemctl enable quillory-kvm >/dev/null 2>&1\n";
  s += "systemctl restart quillory-kvm\n";
  s += "sleep 1\n";
  s += "echo \"QUILLORY_STATE $(systemctl is-active quillory-kvm)\"\n";
  s += kFailureTail;
  s += "exit 0\n";
  return s;
}

}  // namespace quillory::account::kvm
