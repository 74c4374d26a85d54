// The accessibility bus client against a scripted accessibility service on
// a private session bus: connect and the accessibility switch, the classes
// of failed calls, the deadline and the cut-off after two hits, and the
// typed calls' decoding and failure values.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/agent/reader/ax_linux.h"
#include "testing/atspi_double.h"
#include "testing/atspi_test.h"
#include "testing/env.h"
#include "testing/xvfb.h"

namespace quillory::account::ax_linux {
namespace {

using quillory_testing::AtspiDouble;
using Answer = AtspiDouble::Answer;
using Call = AtspiDouble::Call;

class AxBus : public quillory_testing::AtspiTest {
 protected:
  Node node(std::string path = "/app/obj") const { return Node{a11y_->name(), std::move(path)}; }

  // The calls of one member the double saw.
  std::vector<Call> calls_of(std::string_view member) const {
    std::vector<Call> out;
    for (const Call& c : a11y_->calls()) {
      if (c.member == member) out.push_back(c);
    }
    return out;
  }

  Bus connected() {
    auto bus = connect();
    EXPECT_TRUE(bus) << bus.error();
    return std::move(*bus);
  }
};

TEST(AxFault, ErrorNames) {
  struct Case {
    std::string_view name;
    Fault want;
  };
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", Fault::AppGone},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", Fault::AppGone},
      {"org.freedesktop.DBus.Error.UnknownObject", Fault::Suspect},
      {"org.freedesktop.DBus.Error.UnknownMethod", Fault::Suspect},
      {"org.freedesktop.DBus.Error.UnknownInterface", Fault::Suspect},
      {"org.freedesktop.DBus.Error.InvalidArgs", Fault::Refused},
      {"org.freedesktop.DBus.Error.NotSupported", Fault::Refused},
      {"org.freedesktop.DBus.Error.AccessDenied", Fault::Refused},
      {"org.freedesktop.DBus.Error.UnknownProperty", Fault::Refused},
      {"org.freedesktop.DBus.Error.PropertyReadOnly", Fault::Refused},
      {"org.freedesktop.DBus.Error.NoReply", Fault::NoReply},
      {"org.freedesktop.DBus.Error.Timeout", Fault::NoReply},
      {"org.freedesktop.DBus.Error.TimedOut", Fault::NoReply},
      {"org.freedesktop.DBus.Error.Failed", Fault::Other},
      {"org.freedesktop.DBus.Error.unknownmethod", Fault::Other},
      {"org.a11y.atspi.Error.UnknownMethod", Fault::Other},
      {"org.freedesktop.DBus.Error.", Fault::Other},
      {"", Fault::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of_name(c.name), c.want) << c.name;
  EXPECT_EQ(fault_name(Fault::AppGone), "AppGone");
  EXPECT_EQ(fault_name(Fault::NotSent), "NotSent");
  EXPECT_EQ(fault_name(Fault::Other), "Other");

  GError* timed_out = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "late");
  EXPECT_EQ(fault_of(timed_out), Fault::NoReply);
  g_error_free(timed_out);
  GError* closed = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
  EXPECT_EQ(fault_of(closed), Fault::Other);
  g_error_free(closed);
}

TEST_F(AxBus, ConnectTurnsTheSwitchOnOnlyWhenItReadsOff) {
  for (bool on : {true, false}) {
    a11y_->clear_calls();
    a11y_->set_enabled(on);
    ASSERT_TRUE(connect());
    EXPECT_EQ(calls_of("GetAddress").size(), 1u);
    const auto sets = calls_of("Set");
    ASSERT_EQ(sets.size(), on ? 0u : 1u);
    if (!on) {
      EXPECT_EQ(sets[0].args, "('org.a11y.Status', 'IsEnabled', <true>)");
    }
  }
}

TEST_F(AxBus, ConnectSurvivesAFailedSetAndAnUnreadableSwitch) {
  a11y_->set_script([](const Call& c) -> Answer {
    if (c.member == "Set") return AtspiDouble::fail("org.freedesktop.DBus.Error.AccessDenied");
    if (c.member == "Get") return AtspiDouble::reply(g_variant_new("(v)", g_variant_new_boolean(FALSE)));
    return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownMethod");
  });
  EXPECT_TRUE(connect());
  EXPECT_EQ(calls_of("Set").size(), 1u);

  a11y_->clear_calls();
  a11y_->set_script([](const Call& c) -> Answer {
    if (c.member == "Get") return AtspiDouble::reply(g_variant_new("(v)", g_variant_new_string("yes")));
    return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownMethod");
  });
  EXPECT_TRUE(connect());
  EXPECT_EQ(calls_of("Set").size(), 0u);
}

TEST_F(AxBus, ConnectFailures) {
  a11y_->set_script([](const Call& c) -> Answer {
    if (c.member == "GetAddress") return AtspiDouble::fail("org.freedesktop.DBus.Error.Failed");
    return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownMethod");
  });
  auto no_bus = connect();
  ASSERT_FALSE(no_bus);
  EXPECT_EQ(no_bus.error(), kNoA11yBusText);
  EXPECT_TRUE(calls_of("Get").empty());
  EXPECT_TRUE(calls_of("Set").empty());

  a11y_->set_script([](const Call& c) -> Answer {
    if (c.member == "GetAddress") return AtspiDouble::reply(g_variant_new("(s)", "not an address"));
    return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownMethod");
  });
  EXPECT_EQ(connect().error(), kNoA11yBusText);

  a11y_->set_script([](const Call& c) -> Answer {
    if (c.member == "GetAddress") return AtspiDouble::reply(g_variant_new("(s)", "unix:path=/nonexistent/quillory-a11y"));
    return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownMethod");
  });
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(kCannotConnectText)) << refused.error();
  EXPECT_GT(refused.error().size(), kCannotConnectText.size());

  quillory_testing::ScopedEnv no_session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillory-session");
  auto none = connect();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with(kNoSessionBusText)) << none.error();
}

TEST_F(AxBus, ErrorRepliesAreClassifiedAndNotCounted) {
  Bus bus = connected();
  for (const char* name : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.UnknownMethod",
                           "org.freedesktop.DBus.Error.InvalidArgs", "org.freedesktop.DBus.Error.NoReply",
                           "org.freedesktop.DBus.Error.Failed", "com.example.Error.NoReply"}) {
    a11y_->set_script([name](const Call&) -> Answer { return AtspiDouble::fail(name); });
    auto r = bus.try_call(node(), "org.a11y.atspi.Accessible", "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fault_of_name(name)) << name;
  }
  EXPECT_EQ(bus.timeouts(), 0u);
  // A reply of another type than asked for.
  a11y_->set_script([](const Call&) -> Answer { return AtspiDouble::reply(g_variant_new("(s)", "43")); });
  auto wrong = bus.try_call(node(), "org.a11y.atspi.Accessible", "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Fault::Other);
}

TEST_F(AxBus, AfterTwoDeadlineHitsNothingIsSent) {
  Bus bus = connected();
  a11y_->set_script([](const Call&) -> Answer { return AtspiDouble::held(g_variant_new("(u)", 43u)); });
  a11y_->clear_calls();
  for (std::uint32_t hit = 1; hit <= 2; ++hit) {
    auto r = bus.try_call(node(), "org.a11y.atspi.Accessible", "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Fault::NoReply);
    EXPECT_EQ(bus.timeouts(), hit);
  }
  // The late replies are dropped.
  a11y_->release_held();
  EXPECT_EQ(a11y_->calls().size(), 2u);
  auto r = bus.try_call(node(), "org.a11y.atspi.Accessible", "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  EXPECT_EQ(r.error(), Fault::NotSent);
  // The typed calls on a dead bus give their empty values.
  EXPECT_EQ(bus.alive(node()), std::nullopt);
  const Names n = bus.names(node());
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.description, "");
  EXPECT_EQ(n.child_count, 0);
  EXPECT_TRUE(bus.children(node()).empty());
  EXPECT_EQ(bus.role(node()), "");
  EXPECT_EQ(bus.state(node()), std::nullopt);
  EXPECT_EQ(bus.extents(node(), 0), std::nullopt);
  EXPECT_EQ(bus.number(node()), std::nullopt);
  EXPECT_EQ(bus.read_text(node(), 200), std::nullopt);
  EXPECT_EQ(a11y_->calls().size(), 2u);
  EXPECT_EQ(bus.timeouts(), 2u);
}

TEST_F(AxBus, AliveTellsGoneFromUnknown) {
  Bus bus = connected();
  struct Case {
    std::string error;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"", true},
      {"org.freedesktop.DBus.Error.ServiceUnknown", false},
      {"org.freedesktop.DBus.Error.UnknownObject", false},
      {"org.freedesktop.DBus.Error.AccessDenied", std::nullopt},
      {"org.freedesktop.DBus.Error.Failed", std::nullopt},
  };
  for (const auto& c : cases) {
    a11y_->set_script([&](const Call&) -> Answer {
      if (c.error.empty()) return AtspiDouble::reply(g_variant_new("(u)", 43u));
      return AtspiDouble::fail(c.error);
    });
    EXPECT_EQ(bus.alive(node()), c.want) << c.error;
  }
}

TEST_F(AxBus, TypedCallsDecode) {
  Bus bus = connected();
  a11y_->set_script([](const Call& c) -> Answer {
    if (c.path == "/entry" && c.member == "GetRole") return AtspiDouble::reply(g_variant_new("(u)", 79u));
    if (c.path == "/entry" && c.member == "GetRoleName") return AtspiDouble::reply(g_variant_new("(s)", "entry"));
    if (c.path == "/secret" && c.member == "GetRole") return AtspiDouble::reply(g_variant_new("(u)", 79u));
    if (c.path == "/secret" && c.member == "GetAttributes") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
      g_variant_builder_add(&b, "{ss}", "text-input-type", " Password ");
      return AtspiDouble::reply(g_variant_new("(a{ss})", &b));
    }
    if (c.path == "/named" && c.member == "GetRoleName") return AtspiDouble::reply(g_variant_new("(s)", "page tab list"));
    if (c.member == "GetAll") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "Name", g_variant_new_string("Save"));
      g_variant_builder_add(&b, "{sv}", "Description", g_variant_new_int32(5));
      g_variant_builder_add(&b, "{sv}", "ChildCount", g_variant_new_int32(3));
      return AtspiDouble::reply(g_variant_new("(a{sv})", &b));
    }
    if (c.path == "/one" && c.member == "GetState") {
      const guint32 words[] = {(1u << 25) | (1u << 4)};
      return AtspiDouble::reply(g_variant_new("(@au)", g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, words, 1, 4)));
    }
    if (c.path == "/two" && c.member == "GetState") {
      const guint32 words[] = {1u << 1, 1u << 9, 7u};
      return AtspiDouble::reply(g_variant_new("(@au)", g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, words, 3, 4)));
    }
    if (c.path == "/none" && c.member == "GetState") {
      return AtspiDouble::reply(g_variant_new("(@au)", g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, nullptr, 0, 4)));
    }
    if (c.member == "GetExtents") return AtspiDouble::reply(g_variant_new("((iiii))", -5, 10, 300, 40));
    if (c.member == "GetChildren" && c.path == "/parent") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
      g_variant_builder_add(&b, "(so)", ":1.7", "/a");
      g_variant_builder_add(&b, "(so)", ":1.8", "/b/c");
      return AtspiDouble::reply(g_variant_new("(a(so))", &b));
    }
    if (c.member == "GetChildren") return AtspiDouble::reply(g_variant_new_parsed("(@a(so) [],)"));
    if (c.member == "Get" && c.path == "/double") return AtspiDouble::reply(g_variant_new("(v)", g_variant_new_double(42.5)));
    if (c.member == "Get" && c.path == "/int") return AtspiDouble::reply(g_variant_new("(v)", g_variant_new_int32(42)));
    if (c.member == "GetActions") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
      g_variant_builder_add(&b, "(sss)", "click", "Clicks", "");
      g_variant_builder_add(&b, "(sss)", "expand", "", "<Alt>x");
      return AtspiDouble::reply(g_variant_new("(a(sss))", &b));
    }
    return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownMethod");
  });
  EXPECT_EQ(bus.role(node("/entry")), "Entry");
  EXPECT_EQ(bus.role(node("/secret")), "PasswordText");
  EXPECT_EQ(bus.role(node("/named")), "PageTabList");
  // The entry's attributes could not be read: it stays an entry.
  const Names n = bus.names(node());
  EXPECT_EQ(n.name, "Save");
  EXPECT_EQ(n.description, "");  // not a string
  EXPECT_EQ(n.child_count, 3);
  EXPECT_EQ(bus.state(node("/one")), (1ull << 25) | (1ull << 4));
  EXPECT_EQ(bus.state(node("/two")), (1ull << 1) | (1ull << 41));
  EXPECT_EQ(bus.state(node("/none")), std::nullopt);
  auto ext = bus.extents(node(), 1);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->x, -5);
  EXPECT_EQ(ext->h, 40);
  EXPECT_EQ(calls_of("GetExtents").back().args, "(1,)");
  const auto kids = bus.children(node("/parent"));
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[1], (Node{":1.8", "/b/c"}));
  EXPECT_TRUE(bus.children(node("/leaf")).empty());
  EXPECT_EQ(bus.number(node("/double")), 42.5);
  EXPECT_EQ(bus.number(node("/int")), std::nullopt);
  EXPECT_EQ(bus.action_names(node()), (std::vector<std::string>{"click", "expand"}));
  EXPECT_EQ(bus.timeouts(), 0u);
}

TEST_F(AxBus, ReadTextAsksForAtMostTheLimit) {
  Bus bus = connected();
  struct Case {
    std::optional<std::int32_t> count;  // none: the count cannot be read
    std::string get_text;               // the GetText arguments, "" when not sent
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {5000, "(0, 200)", "text"},
      {37, "(0, 37)", "text"},
      {std::nullopt, "(0, 200)", "text"},
      {0, "", ""},
      {-3, "", ""},
  };
  for (const auto& c : cases) {
    a11y_->clear_calls();
    a11y_->set_script([&](const Call& call) -> Answer {
      if (call.member == "Get" && c.count) return AtspiDouble::reply(g_variant_new("(v)", g_variant_new_int32(*c.count)));
      if (call.member == "GetText") return AtspiDouble::reply(g_variant_new("(s)", "text"));
      return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownProperty");
    });
    EXPECT_EQ(bus.read_text(node(), 200), c.want);
    const auto sent = calls_of("GetText");
    if (c.get_text.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].args, c.get_text);
    }
    EXPECT_EQ(calls_of("Get").at(0).args, "('org.a11y.atspi.Text', 'CharacterCount')");
  }
  a11y_->set_script([](const Call&) -> Answer { return AtspiDouble::fail("org.freedesktop.DBus.Error.Failed"); });
  EXPECT_EQ(bus.read_text(node(), 200), std::nullopt);
}

}  // namespace
}  // namespace quillory::account::ax_linux
