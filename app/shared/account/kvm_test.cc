// The board helpers: address reduction, shell quoting checked by bash
// itself, the marker and last-lines readers, and both scripts' exact text.
#include "app/shared/account/kvm.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testing/kvm/board_double.h"

namespace {

namespace kvm = quillory::account::kvm;

TEST(KvmHost, ReducesWhatTheUserTyped) {
  struct Case {
    const char* typed;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"  https://192.168.1.7:8443/admin?x=1#top  ", "192.168.1.7:8443"},
      {"http://[fd00::7]:443/", "[fd00::7]:443"},
      {"http://[fd00::7]", "[fd00::7]"},
      {"10.0.0.5/", "10.0.0.5"},
      {"kvm-1.local", "kvm-1.local"},
      {"https:// board /x", "board"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://", std::nullopt},
      {"my_board", std::nullopt},
      {"my board", std::nullopt},
      {"HTTPS://board", "HTTPS:"},  // only the lower-case schemes are taken off
      {"board;reboot", std::nullopt},
      {"user@board", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kvm::kvm_host(c.typed), c.host) << "'" << c.typed << "'";
}

TEST(ShellQuote, Forms) {
  EXPECT_EQ(kvm::shell_quote(""), "''");
  EXPECT_EQ(kvm::shell_quote("plain text"), "'plain text'");
  EXPECT_EQ(kvm::shell_quote("it's"), "'it'\\''s'");
}

// What bash makes of `word` given as the argument of printf.
std::string bash_prints(const std::string& word) {
  auto out = quillory_testing::kvm::run_tool({"bash", "-c", "printf %s " + word});
  return out ? *out : "<" + out.error() + ">";
}

TEST(ShellQuote, BashGetsBackEveryByteString) {
  std::mt19937 rng(96);
  // Every byte but NUL, which no argument can hold; quotes, dollars,
  // backquotes, backslashes and line feeds most of all.
  const std::string specials = "'\"$`\\\n!*?;&|<>(){} \t~#";
  for (int round = 0; round < 200; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) {
      s += (rng() % 2) ? specials[rng() % specials.size()] : static_cast<char>(1 + rng() % 255);
    }
    ASSERT_EQ(bash_prints(kvm::shell_quote(s)), s) << "round " << round;
  }
}

TEST(Hex, LowerCaseTwoDigitsAByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(kvm::hex(bytes), "000fa0ff");
  EXPECT_EQ(kvm::hex({}), "");
}

TEST(Marked, FindsTheFirstLineThatBeginsWithTheMarker) {
  struct Case {
    const char* text;
    std::optional<std::string> rest;
  };
  const Case cases[] = {
      {"x\r\nQUILLORY_STATE active\r\nmore\r\n", "active"},
      {" QUILLORY_STATE failed\nQUILLORY_STATE active", "active"},
      {"QUILLORY_STATE  first \nQUILLORY_STATE second\n", "first"},
      {"QUILLORY_STATE", ""},
      {"quillory_state active\n", std::nullopt},
      {"", std::nullopt},
      {"no marker here\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kvm::marked(c.text, "QUILLORY_STATE"), c.rest) << c.text;
}

TEST(Tail, LastFourLinesThatAreNotBlank) {
  EXPECT_EQ(kvm::tail("one\n\n  three  \nfour\nfive\nsix\n"), "  three  \nfour\nfive\nsix");
  EXPECT_EQ(kvm::tail("a\r\n \r\nb"), "a\nb");
  EXPECT_EQ(kvm::tail("\n \n\t\n"), "");
  EXPECT_EQ(kvm::tail(""), "");
}

TEST(InstallScript, ExactText) {
  const std::string package = "pkg";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  const std::string expected =
      "#!/bin/bash\n"
      "# Quillory mode: the install, written by the Quillory app. The app deletes this file after the run.\n"
      "umask 077\n"
      "D=$(mktemp -d)\n"
      "trap 'rm -rf \"$D\"' EXIT\n"
      "(\n"
      "set -e\n"
      "base64 -d > \"$D/p.tgz\" <<'QUILLORY_PAYLOAD'\n"
      "cGtn\n"
      "QUILLORY_PAYLOAD\n"
      "echo \"e0ce1a7f3f76d7bfda0ffdae6e0226aa63b3009c4c4a770c321876aecad0a6c1  $D/p.tgz\" | sha256sum -c --quiet\n"
      "mkdir \"$D/x\"\n"
      "tar --no-same-owner -xzf \"$D/p.tgz\" -C \"$D/x\"\n"
      "for f in quillory-service lib quillory-kvm.service; do\n"
      "  if [ -L \"$D/x/$f\" ]; then echo \"the package's $f is a link\"; exit 1; fi\n"
      "done\n"
      "rm -rf \"$D/x\"\n"
      "systemctl stop quillory-kvm 2>/dev/null || true\n"
      "mkdir -p /opt/quillory\n"
      "tar --no-same-owner -xzf \"$D/p.tgz\" -C /opt/quillory\n"
      "chmod 755 /opt/quillory /opt/quillory/quillory-service /opt/quillory/lib\n"
      "find /opt/quillory/lib -mindepth 1 -maxdepth 1 ! -type l -exec chmod 644 {} +\n"
      "chmod 644 /opt/quillory/quillory-kvm.service\n"
      "install -m 644 /opt/quillory/quillory-kvm.service /etc/systemd/system/quillory-kvm.service\n"
      "systemctl daemon-reload\n"
      "export LD_LIBRARY_PATH=/opt/quillory/lib\n"
      "/opt/quillory/quillory-service kvm-setup <<'QUILLORY_ACCOUNT'\n"
      "{\"name\":\"n\",\"password\":\"p\",\"user\":\"u\"}\n"
      "QUILLORY_ACCOUNT\n"
      "echo \"QUILLORY_PROOF $(/opt/quillory/quillory-service kvm-proof 'https://a'\\''b')\"\n"
      "echo \"QUILLORY_CHECK $(/opt/quillory/quillory-service kvm-check)\"\n"
      ") 2>&1\n"
      "[ $? -eq 0 ] || echo QUILLORY_FAILED\n"
      "exit 0\n";
  EXPECT_EQ(kvm::install_script(bytes, R"({"name":"n","password":"p","user":"u"})", "https://a'b"), expected);
}

TEST(InstallScript, PayloadLinesOf76) {
  auto payload_lines = [](std::size_t n) {
    const std::vector<std::uint8_t> package(n, 0x41);
    const std::string s = kvm::install_script(package, "{}", "https://a");
    const auto from = s.find("<<'QUILLORY_PAYLOAD'\n") + 21;
    const auto to = s.find("QUILLORY_PAYLOAD\n", from);
    std::vector<std::size_t> widths;
    std::string_view body(s.data() + from, to - from);
    EXPECT_TRUE(body.empty() || body.ends_with('\n'));
    while (!body.empty()) {
      const auto nl = body.find('\n');
      widths.push_back(nl);
      body.remove_prefix(nl + 1);
    }
    return widths;
  };
  EXPECT_EQ(payload_lines(57), (std::vector<std::size_t>{76}));
  EXPECT_EQ(payload_lines(58), (std::vector<std::size_t>{76, 4}));
  EXPECT_EQ(payload_lines(0), (std::vector<std::size_t>{}));
}

TEST(EnrollScript, ExactText) {
  EXPECT_EQ(kvm::enroll_script("https://acct.example", "o'neil@example.com", "qlm_tok"),
            "#!/bin/bash\n"
            "# Quillory mode: the enrollment, written by the Quillory app. The app deletes this file after the run.\n"
            "(\n"
            "set -e\n"
            "export LD_LIBRARY_PATH=/opt/quillory/lib\n"
            "/opt/quillory/quillory-service kvm-enroll 'https://acct.example' 'o'\\''neil@example.com' "
            "<<'QUILLORY_TOKEN'\n"
            "qlm_tok\n"
            "QUILLORY_TOKEN\n"
            "systemctl enable quillory-kvm >/dev/null 2>&1\n"
            "systemctl restart quillory-kvm\n"
            "sleep 1\n"
            "echo \"QUILLORY_STATE $(systemctl is-active quillory-kvm)\"\n"
            ") 2>&1\n"
      "[ $? -eq 0 ] || echo QUILLORY_FAILED\n"
            "exit 0\n");
}

}  // namespace
