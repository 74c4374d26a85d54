#include "core/config.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include <spdlog/sinks/ostream_sink.h>

#include "base/log/log.h"
#include "base/short_names.h"

namespace {

using namespace quillory_base::short_names;
namespace config = quillory_core::config;
using config::Config;
using quillory_core::audio::settings::ChannelLayout;
using quillory_core::audio::settings::PulseSource;

using quillory_testing::TempDir;
using quillory_testing::mode_of;
using quillory_testing::slurp;

// A config file as the app leaves it: owner-only unless the test says otherwise.
void put_file(const fs::path& p, std::string_view content, mode_t mode = 0600) {
  (void)quillory_testing::put_file(p, content, mode);
}

// Captures what the config module logs while it lives.
class LogCapture {
 public:
  LogCapture() { quillory_base::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}); }
  ~LogCapture() { quillory_base::log::set_sinks({}); }
  std::string text() const { return out_.str(); }
  std::size_t lines() const {
    std::string t = text();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }

 private:
  std::ostringstream out_;
};

// The smallest file that reads: the five required keys.
constexpr std::string_view kMinimal =
    R"({"relay":"relay.example.net","network_mode":"auto","device_name":"Desk","language":"en","unattended_access":false})";

// A record with a value other than the default in most fields.
Config sample() {
  Config c = Config::defaults();
  c.relay = "relay.example.net";
  c.relay_keys = {{"relay.example.net", "k1"}, {"relay.other.net:9000", "k2"}};
  c.network_mode = config::NetworkMode::RelayOnly;
  c.device_name = "Studio";
  c.language = config::Language::Tr;
  c.unattended_access = true;
  c.connect_password = "pw";
  c.node_port = 40123;
  c.audio_layout = ChannelLayout::Surround51;
  c.virtual_display = config::VirtualDisplay::Off;
  return c;
}

constexpr std::string_view kSampleFile = R"({
  "relay": "relay.example.net",
  "relay_keys": {
    "relay.example.net": "k1",
    "relay.other.net:9000": "k2"
  },
  "use_local_relay": false,
  "network_mode": "relay-only",
  "device_name": "Studio",
  "language": "tr",
  "unattended_access": true,
  "connect_password": "pw",
  "transmit_audio": true,
  "mute_host_audio": false,
  "audio_input": "",
  "node_port": 40123,
  "avatar_mode": "user",
  "native_video": false,
  "audio_layout": "surround51",
  "ui_hardware_accel": null,
  "request_admin": true,
  "virtual_display": "off",
  "record_incoming": false,
  "allow_terminal": true,
  "guest_terminal": false,
  "alert_notifications": true,
  "port_mapping": true
})";

TEST(ConfigDefaults, MatchTheTable) {
  Config c = Config::defaults();
  EXPECT_EQ(c.relay, config::kDefaultRelay);
  EXPECT_TRUE(c.relay_keys.empty());
  EXPECT_EQ(c.network_mode, config::NetworkMode::Auto);
  EXPECT_EQ(c.language, config::Language::En);
  EXPECT_FALSE(c.unattended_access);
  EXPECT_TRUE(c.transmit_audio);
  EXPECT_EQ(c.node_port, 0);
  EXPECT_EQ(c.avatar_mode, "user");
  EXPECT_EQ(c.audio_layout, ChannelLayout::Stereo);
  EXPECT_FALSE(c.ui_hardware_accel.has_value());
  EXPECT_TRUE(c.request_admin);
  EXPECT_EQ(c.virtual_display, config::VirtualDisplay::Auto);
  EXPECT_TRUE(c.allow_terminal);
  EXPECT_FALSE(c.guest_terminal);
  EXPECT_TRUE(c.alert_notifications);
  EXPECT_TRUE(c.port_mapping);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(c.device_name, std::string_view(host).empty() ? config::kGenericDeviceName : host);
}

TEST(ConfigSave, WritesByteExactPrettyFormWithAll23Keys) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  ASSERT_TRUE(sample().save(path).has_value());
  EXPECT_EQ(slurp(path), kSampleFile);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(Config::load(path), sample());
}

TEST(ConfigSave, EmptyRelayKeysAreWrittenAsBraces) {
  std::string text = Config::defaults().to_pretty_json();
  EXPECT_NE(text.find("\n  \"relay_keys\": {},\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"ui_hardware_accel\": null,\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
  EXPECT_EQ(text.back(), '}');
}

TEST(ConfigJson, CompactFormHasNoWhiteSpace) {
  std::string compact = sample().to_json();
  EXPECT_TRUE(compact.starts_with(R"({"relay":"relay.example.net","relay_keys":{"relay.example.net":"k1",)"))
      << compact;
  EXPECT_TRUE(compact.ends_with(R"("alert_notifications":true,"port_mapping":true})"));
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(Config::from_json(compact).value(), sample());
}

TEST(ConfigSave, ReportsTheOsErrorAndKeepsTheOldFile) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  fs::create_directory(path);
  auto r = sample().save(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::is_a_directory);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(ConfigLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  Config c = Config::load(dir.path() / "config.json");
  EXPECT_EQ(c, Config::defaults());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

struct DamagedCase {
  const char* name;
  std::string text;
};

// `kMinimal` with `key`'s value replaced by `value` (or the key dropped for "").
std::string minimal_with(std::string_view key, std::string_view value) {
  json::Value v = json::parse(kMinimal).value();
  if (value.empty()) {
    v.erase(std::string(key));
  } else {
    v[std::string(key)] = json::Value::parse(value);
  }
  return v.dump();
}

std::ostream& operator<<(std::ostream& out, const DamagedCase& c) { return out << c.name; }

// Files that are not a readable JSON object (or array form) as a whole.
class ConfigLoadDamaged : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(ConfigLoadDamaged, GivesAllDefaultsAndIsMovedAsideAtTheNextSave) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  put_file(path, GetParam().text);
  EXPECT_EQ(Config::load(path), Config::defaults());
  EXPECT_EQ(slurp(path), GetParam().text);  // left on disk
  EXPECT_FALSE(Config::from_json(GetParam().text).has_value());
  ASSERT_TRUE(sample().save(path).has_value());
  EXPECT_EQ(slurp(dir.path() / "config.json.bad"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigLoadDamaged,
    ::testing::Values(
        DamagedCase{"empty", ""}, DamagedCase{"truncated", std::string(kMinimal.substr(0, 40))},
        DamagedCase{"trailing_text", std::string(kMinimal) + " x"},
        DamagedCase{"two_objects", std::string(kMinimal) + std::string(kMinimal)},
        DamagedCase{"key_twice", R"({"relay":"a","relay":"b","network_mode":"auto","device_name":"D",)"
                                 R"("language":"en","unattended_access":false})"},
        DamagedCase{"short_array", R"(["r",{},true,"auto","D","en"])"},
        DamagedCase{"not_an_object", R"("config")"}),
    [](const auto& info) { return std::string(info.param.name); });

// A known key whose value does not read: that key alone takes its default,
// and the file is kept aside before the next save replaces it.
class ConfigLoadBadValue : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(ConfigLoadBadValue, TakesTheDefaultForThatKeyAlone) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  json::Value file = json::parse(GetParam().text).value();
  file["theme"] = "dark";
  const std::string text = file.dump();
  put_file(path, text);
  Config c = Config::load(path);
  EXPECT_FALSE(Config::from_json(text).has_value());
  Config expected = Config::defaults();
  expected.relay = "relay.example.net";
  expected.device_name = "Desk";
  expected.other_members = {{"theme", "dark"}};
  EXPECT_EQ(c, expected) << c.to_json();
  ASSERT_TRUE(c.save(path).has_value());
  EXPECT_EQ(slurp(dir.path() / "config.json.bad"), text);
  EXPECT_EQ(Config::load(path), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConfigLoadBadValue,
    ::testing::Values(
        DamagedCase{"port_70000", minimal_with("node_port", "70000")},
        DamagedCase{"port_negative", minimal_with("node_port", "-1")},
        DamagedCase{"port_string", minimal_with("node_port", R"("1")")},
        DamagedCase{"port_float", minimal_with("node_port", "30.0")},
        DamagedCase{"null_boolean", minimal_with("port_mapping", "null")},
        DamagedCase{"null_text", minimal_with("connect_password", "null")},
        DamagedCase{"number_as_boolean", minimal_with("transmit_audio", "1")},
        DamagedCase{"unknown_language", minimal_with("language", R"("de")")},
        DamagedCase{"enum_object_two_keys", minimal_with("network_mode", R"({"auto":null,"p2p-only":null})")},
        DamagedCase{"relay_key_not_text", minimal_with("relay_keys", R"({"a":1})")}),
    [](const auto& info) { return std::string(info.param.name); });

struct MissingCase {
  const char* name;
  std::vector<std::string> dropped;
};

std::ostream& operator<<(std::ostream& out, const MissingCase& c) { return out << c.name; }

// A file without some keys, required ones too: those keys take their
// defaults, everything written there stays, and nothing is moved aside.
class ConfigLoadMissing : public ::testing::TestWithParam<MissingCase> {};

TEST_P(ConfigLoadMissing, TakesDefaultsForTheMissingKeysOnly) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  json::Value file = json::parse(sample().to_json()).value();
  file["window"] = {{"x", 10}, {"y", 20}};
  for (const auto& key : GetParam().dropped) file.erase(key);
  put_file(path, file.dump(2));
  Config c = Config::load(path);

  json::Value expected = json::parse(sample().to_json()).value();
  const json::Value defaults = json::parse(Config::defaults().to_json()).value();
  for (const auto& key : GetParam().dropped) expected[key] = defaults.at(key);
  expected["window"] = {{"x", 10}, {"y", 20}};
  EXPECT_EQ(json::parse(c.to_json()).value(), expected);

  ASSERT_TRUE(c.save(path).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "config.json.bad"));
  EXPECT_EQ(json::parse(slurp(path)).value(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigLoadMissing,
    ::testing::Values(MissingCase{"relay", {"relay"}}, MissingCase{"network_mode", {"network_mode"}},
                      MissingCase{"device_name", {"device_name"}}, MissingCase{"language", {"language"}},
                      MissingCase{"unattended_access", {"unattended_access"}},
                      MissingCase{"all_required", {"relay", "network_mode", "device_name", "language", "unattended_access"}},
                      MissingCase{"defaulted", {"relay_keys", "node_port", "audio_layout", "port_mapping"}},
                      MissingCase{"everything", {"relay", "relay_keys", "use_local_relay", "network_mode", "device_name",
                                                 "language", "unattended_access", "connect_password", "transmit_audio",
                                                 "mute_host_audio", "audio_input", "node_port", "avatar_mode",
                                                 "native_video", "audio_layout", "ui_hardware_accel", "request_admin",
                                                 "virtual_display", "record_incoming", "allow_terminal",
                                                 "guest_terminal", "alert_notifications", "port_mapping"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigLoad, TightensModeEvenWhenContentIsDamaged) {
  TempDir dir;
  fs::path good = dir.path() / "good.json", bad = dir.path() / "bad.json";
  put_file(good, kMinimal, 0644);
  put_file(bad, "{", 0644);
  EXPECT_EQ(Config::load(good).device_name, "Desk");
  Config::load(bad);
  EXPECT_EQ(mode_of(good), 0600);
  EXPECT_EQ(mode_of(bad), 0600);
}

struct OtherCase {
  const char* name;
  const char* value;  // JSON text
};

std::ostream& operator<<(std::ostream& out, const OtherCase& c) { return out << c.name; }

// Members of other names, whatever they hold, survive load and save, the
// compact form (get_config) and a read of it (set_config).
class ConfigOtherMembers : public ::testing::TestWithParam<OtherCase> {};

TEST_P(ConfigOtherMembers, SurviveLoadSaveAndTheCompactForm) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  const json::Value value = json::parse(GetParam().value).value();
  put_file(path, minimal_with("theme", GetParam().value));
  Config c = Config::load(path);
  EXPECT_EQ(c.device_name, "Desk");
  EXPECT_EQ(c.other_members, (json::Value{{"theme", value}}));
  c.device_name = "Studio";
  ASSERT_TRUE(c.save(path).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "config.json.bad"));
  json::Value saved = json::parse(slurp(path)).value();
  EXPECT_EQ(saved.at("theme"), value);
  EXPECT_EQ(saved.at("device_name"), "Studio");
  EXPECT_EQ(Config::load(path), c);

  auto from_ui = Config::from_value(json::parse(c.to_json()).value());
  ASSERT_TRUE(from_ui.has_value()) << from_ui.error().to_string();
  EXPECT_EQ(*from_ui, c);
  EXPECT_EQ(Config::from_json(c.to_json()).value(), c);
  EXPECT_EQ(Config::from_json(c.to_pretty_json()).value(), c);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConfigOtherMembers,
    ::testing::Values(OtherCase{"nested", R"({"nested":[1,{"deep":true}],"empty":{},"none":[]})"},
                      OtherCase{"text", R"("d\u00e9j\u00e0 \"vu\"\n\ttab")"}, OtherCase{"integer", "-12"},
                      OtherCase{"big", "18446744073709551615"}, OtherCase{"fraction", "0.5"},
                      OtherCase{"null", "null"}, OtherCase{"boolean", "false"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigOtherMembers, AreWrittenAfterTheTableInNameOrderInTheFileStyle) {
  Config c = sample();
  c.other_members = {{"zeta", {{"a", json::Value::array({1, 2})}, {"b", json::Value::object()}}}, {"alpha", "x"}};
  std::string expected(kSampleFile.substr(0, kSampleFile.size() - 2));
  expected += ",\n  \"alpha\": \"x\",\n  \"zeta\": {\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": {}\n  }\n}";
  EXPECT_EQ(c.to_pretty_json(), expected);
  EXPECT_TRUE(c.to_json().ends_with(R"("port_mapping":true,"alpha":"x","zeta":{"a":[1,2],"b":{}}})")) << c.to_json();
  EXPECT_EQ(sample().to_pretty_json(), kSampleFile);  // none: the file as before
}

// A member nested deeper than a parsed value may be: the settings still read,
// and the file is kept aside before the save that cannot hold that member.
TEST(ConfigOtherMembers, TooDeepForAValueKeepsTheSettingsAndTheFileAside) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  const std::string text = minimal_with("node_port", "9").insert(1, "\"deep\":" + std::string(200, '[') + std::string(200, ']') + ",");
  put_file(path, text);
  Config c = Config::load(path);
  EXPECT_EQ(c.device_name, "Desk");
  EXPECT_EQ(c.node_port, 9);
  ASSERT_TRUE(c.save(path).has_value());
  EXPECT_EQ(slurp(dir.path() / "config.json.bad"), text);
}

TEST(ConfigOtherMembers, KeepAddsAndReplacesButNeverTakesATableKey) {
  Config c = sample();
  c.other_members = {{"a", 1}, {"b", 2}};
  c.keep_other_members({{"b", 3}, {"c", 4}, {"relay", "elsewhere"}});
  EXPECT_EQ(c.other_members, (json::Value{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(c.relay, "relay.example.net");
  c.keep_other_members(json::Value::array({1}));
  EXPECT_EQ(c.other_members.size(), 3u);
}

TEST(ConfigLoad, VirtualDisplayAlwaysReadsAsAutoAndIsSavedAsAuto) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  put_file(path, minimal_with("virtual_display", R"("always")"));
  Config c = Config::load(path);
  EXPECT_EQ(c.virtual_display, config::VirtualDisplay::Auto);
  ASSERT_TRUE(c.save(path).has_value());
  EXPECT_NE(slurp(path).find(R"("virtual_display": "auto")"), std::string::npos);
}

TEST(ConfigJson, HardwareAccelIsNullAbsentOrBoolean) {
  EXPECT_FALSE(Config::from_json(minimal_with("ui_hardware_accel", "null")).value().ui_hardware_accel);
  EXPECT_FALSE(Config::from_json(kMinimal).value().ui_hardware_accel);
  EXPECT_EQ(Config::from_json(minimal_with("ui_hardware_accel", "true")).value().ui_hardware_accel, true);
  EXPECT_EQ(Config::from_json(minimal_with("ui_hardware_accel", "false")).value().ui_hardware_accel, false);
}

TEST(ConfigJson, EnumAsObjectWithNullValueIsAccepted) {
  auto c = Config::from_json(minimal_with("network_mode", R"({"p2p-only":null})"));
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->network_mode, config::NetworkMode::P2pOnly);
  EXPECT_EQ(Config::from_json(minimal_with("audio_layout", R"({"surround71":null})")).value().audio_layout,
            ChannelLayout::Surround71);
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;  // the start of the reader's error text
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }

class ConfigJsonErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigJsonErrors, NameTheProblem) {
  auto r = Config::from_json(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with(GetParam().message)) << r.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigJsonErrors,
    ::testing::Values(
        ErrorCase{"missing_language", minimal_with("language", ""), "missing field `language`"},
        ErrorCase{"missing_relay", minimal_with("relay", ""), "missing field `relay`"},
        ErrorCase{"language", minimal_with("language", R"("de")"),
                  "unknown variant `de`, expected `tr` or `en`"},
        ErrorCase{"network_mode", minimal_with("network_mode", R"("lan")"),
                  "unknown variant `lan`, expected one of `auto`, `p2p-only`, `relay-only`"},
        ErrorCase{"virtual_display", minimal_with("virtual_display", R"("on")"),
                  "unknown variant `on`, expected one of `off`, `always`, `auto`"},
        ErrorCase{"audio_layout", minimal_with("audio_layout", R"("mono")"),
                  "unknown variant `mono`, expected one of `stereo`, `surround51`, `surround71`"},
        ErrorCase{"duplicate", R"({"relay":"a","relay":"b"})", "duplicate field `relay`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigJson, ReadsParsedObjectAndArrayForms) {
  json::Value object = json::parse(minimal_with("node_port", "9")).value();
  EXPECT_EQ(Config::from_value(object).value().node_port, 9);

  json::Value seven = json::Value::array({"r", {{"x", "k"}}, true, "relay-only", "D", "tr", true});
  auto c = Config::from_value(seven);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->relay, "r");
  EXPECT_EQ(c->relay_key_for("X"), "k");
  EXPECT_EQ(c->language, config::Language::Tr);
  EXPECT_TRUE(c->port_mapping);

  json::Value six = seven;
  six.erase(6);
  EXPECT_FALSE(Config::from_value(six).has_value());

  json::Value all = json::parse(sample().to_json()).value();
  // The array of all 23 values in table order reads back to the same record.
  json::Value ordered = json::Value::array();
  for (std::string_view key :
       {"relay", "relay_keys", "use_local_relay", "network_mode", "device_name", "language", "unattended_access",
        "connect_password", "transmit_audio", "mute_host_audio", "audio_input", "node_port", "avatar_mode",
        "native_video", "audio_layout", "ui_hardware_accel", "request_admin", "virtual_display", "record_incoming",
        "allow_terminal", "guest_terminal", "alert_notifications", "port_mapping"}) {
    ordered.push_back(all.at(std::string(key)));
  }
  EXPECT_EQ(Config::from_value(ordered).value(), sample());
  EXPECT_EQ(Config::from_json(ordered.dump()).value(), sample());
  ordered.push_back(true);
  EXPECT_FALSE(Config::from_value(ordered).has_value());
}

struct RelayCase {
  std::string in;
  std::string out;
};

// Test names that survive any runner: printable ASCII, no spaces or quotes.
std::string label(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view(".:[]-").find(c) != std::string_view::npos;
    out += plain ? c : '_';
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const RelayCase& c) { return out << label(c.in); }

class ConfigNormaliseRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(ConfigNormaliseRelay, StoresCanonicalForm) {
  Config c = Config::defaults();
  c.relay = GetParam().in;
  c.normalise_relay();
  EXPECT_EQ(c.relay, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ConfigNormaliseRelay,
                         ::testing::Values(RelayCase{"  relay.example.net:21116 \t", "relay.example.net"},
                                           RelayCase{"[2001:db8::1]:21116", "[2001:db8::1]"},
                                           RelayCase{"relay.example.net:021116", "relay.example.net:021116"},
                                           RelayCase{"relay.example.net:21117", "relay.example.net:21117"},
                                           RelayCase{" 2001:db8::1 ", "2001:db8::1"},
                                           RelayCase{":21116", ":21116"},
                                           RelayCase{"relay.example.net", "relay.example.net"},
                                           RelayCase{"relay.example.net:", "relay.example.net:"},
                                           RelayCase{"[2001:db8::1]", "[2001:db8::1]"},
                                           RelayCase{"[::1]x:21116", "[::1]x:21116"},
                                           RelayCase{"Relay.Example.NET:21116", "Relay.Example.NET"},
                                           RelayCase{"\xE3\x80\x80relay:21116", "relay"}));

TEST(ConfigLoad, NormalisesTheRelay) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  put_file(path, minimal_with("relay", R"(" relay.example.net:21116 ")"));
  EXPECT_EQ(Config::load(path).relay, "relay.example.net");
}

struct EndpointCase {
  std::string in;
  std::optional<config::RelayEndpoint::HostPort> split;
};

std::ostream& operator<<(std::ostream& out, const EndpointCase& c) { return out << label(c.in); }

class ConfigRelayEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ConfigRelayEndpoint, SplitsHostAndPort) {
  auto ep = config::RelayEndpoint::parse(GetParam().in);
  EXPECT_EQ(ep.host_port, GetParam().split);
}

using HP = config::RelayEndpoint::HostPort;
INSTANTIATE_TEST_SUITE_P(Shapes, ConfigRelayEndpoint,
                         ::testing::Values(EndpointCase{"host:21116", HP{"host", "21116"}},
                                           EndpointCase{" host:x ", HP{"host", "x"}},
                                           EndpointCase{":5", HP{"", "5"}},
                                           EndpointCase{"host:", HP{"host", ""}},
                                           EndpointCase{"[::1]:9", HP{"[::1]", "9"}},
                                           EndpointCase{"[::1]:", HP{"[::1]", ""}},
                                           EndpointCase{"[::1]", std::nullopt},
                                           EndpointCase{"[::1]x", std::nullopt},
                                           EndpointCase{"[::1", std::nullopt},
                                           EndpointCase{"::1", std::nullopt},
                                           EndpointCase{"a:b:c", std::nullopt},
                                           EndpointCase{"host", std::nullopt}));

TEST(ConfigRelayEndpoint, KeepsTrimmedAddress) {
  EXPECT_EQ(config::RelayEndpoint::parse("\t[::1]:9 \n").address, "[::1]:9");
}

struct RelayKeyCase {
  std::string stored_as;
  std::string looked_up_as;
  bool found;
};

std::ostream& operator<<(std::ostream& out, const RelayKeyCase& c) {
  return out << label(c.stored_as) << "__" << label(c.looked_up_as);
}

class ConfigRelayKeys : public ::testing::TestWithParam<RelayKeyCase> {};

TEST_P(ConfigRelayKeys, MatchByTrimmedAsciiLowerCaseName) {
  Config c = Config::defaults();
  c.set_relay_key(GetParam().stored_as, "key-text");
  auto key = c.relay_key_for(GetParam().looked_up_as);
  EXPECT_EQ(key.has_value(), GetParam().found);
  if (key) {
    EXPECT_EQ(*key, "key-text");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ConfigRelayKeys,
                         ::testing::Values(RelayKeyCase{"relay.example.net", "RELAY.Example.Net", true},
                                           RelayKeyCase{"  relay.example.net ", "relay.example.net", true},
                                           RelayKeyCase{"relay.example.net", "relay.example.net:21116", false},
                                           RelayKeyCase{"relay.example.net:9000", "Relay.Example.Net:9000", true},
                                           RelayKeyCase{"relay.example.net:9000", "relay.example.net", false},
                                           RelayKeyCase{"RELAY-İ.net", "relay-İ.net", true},
                                           RelayKeyCase{"relay-İ.net", "relay-i.net", false}));

TEST(ConfigRelayKeys, StoredUnderNormalisedNameAndVerbatimKey) {
  Config c = Config::defaults();
  c.set_relay_key(" Relay.Example.NET:9000 ", "  Key With Spaces ");
  EXPECT_EQ(c.relay_keys, (std::map<std::string, std::string>{{"relay.example.net:9000", "  Key With Spaces "}}));
  c.set_relay_key("relay.example.net:9000", "second");
  EXPECT_EQ(c.relay_keys.at("relay.example.net:9000"), "second");
  c.set_relay_key("RELAY.example.net:9000", std::nullopt);
  EXPECT_TRUE(c.relay_keys.empty());
}

TEST(ConfigRelayKeys, RemovingAbsentKeyChangesNothing) {
  Config c = sample();
  Config before = c;
  c.set_relay_key("unknown.example.net", std::nullopt);
  EXPECT_EQ(c, before);
}

TEST(ConfigDeviceName, GenericNames) {
  struct Case {
    std::string_view name;
    bool generic;
  };
  for (auto [name, generic] : {Case{"", true}, Case{"  \t ", true}, Case{"Quillory Device", true},
                               Case{"  Quillory Device \n", true}, Case{"Quillory Cihazı", true},
                               Case{"quillory device", false}, Case{"QUILLORY DEVICE", false},
                               Case{"Quillory Devices", false}, Case{"Studio", false}}) {
    EXPECT_EQ(config::is_generic_device_name(name), generic) << "'" << name << "'";
  }
}

TEST(ConfigAudioInput, BlankMeansDefaultMonitorAndNamesAreTrimmed) {
  Config c = Config::defaults();
  EXPECT_EQ(config::audio_input(c), quillory_core::audio::settings::AudioInput(PulseSource{"@DEFAULT_MONITOR@"}));
  c.audio_input = "   ";
  EXPECT_EQ(std::get<PulseSource>(config::audio_input(c)).name, "@DEFAULT_MONITOR@");
  c.audio_input = "  alsa_output.pci.monitor \n";
  EXPECT_EQ(std::get<PulseSource>(config::audio_input(c)).name, "alsa_output.pci.monitor");
}

TEST(ConfigDamaged, NextSaveMovesItAsideOwnerOnlyWithOneWarning) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  const std::string damaged = std::string(kMinimal) + ",";
  put_file(path, damaged, 0644);
  LogCapture log;
  Config c = Config::load(path);
  EXPECT_EQ(log.text(), "");  // load stays quiet
  ASSERT_TRUE(c.save(path).has_value());
  fs::path bad = dir.path() / "config.json.bad";
  EXPECT_EQ(slurp(bad), damaged);
  EXPECT_EQ(mode_of(bad), 0600);
  EXPECT_TRUE(Config::from_json(slurp(path)).has_value());
  EXPECT_EQ(log.lines(), 1u);
  EXPECT_NE(log.text().find("warn"), std::string::npos) << log.text();

  // Later saves replace config.json only.
  ASSERT_TRUE(sample().save(path).has_value());
  EXPECT_EQ(slurp(bad), damaged);
  EXPECT_EQ(log.lines(), 1u);
}

TEST(ConfigDamaged, GoodOrRepairedFileIsNotMovedAside) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  put_file(path, kMinimal);
  Config::load(path);
  ASSERT_TRUE(sample().save(path).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "config.json.bad"));

  put_file(path, "{");
  Config::load(path);
  put_file(path, kMinimal);  // repaired by hand before the save
  ASSERT_TRUE(sample().save(path).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "config.json.bad"));

  // A missing file is nothing to keep.
  fs::remove(path);
  Config::load(path);
  ASSERT_TRUE(sample().save(path).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "config.json.bad"));
}

TEST(ConfigDamaged, EarlierBadFileIsReplacedByTheNewDamage) {
  TempDir dir;
  fs::path path = dir.path() / "config.json";
  put_file(dir.path() / "config.json.bad", "older damage");
  put_file(path, "newer damage");
  Config::load(path);
  ASSERT_TRUE(sample().save(path).has_value());
  EXPECT_EQ(slurp(dir.path() / "config.json.bad"), "newer damage");
}

}  // namespace
