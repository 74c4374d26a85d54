// The parsing rules of admission, on text; the checks on live connections are
// in service_test.cc.
#include "desktop_helper/unix/admission.h"

#include <gtest/gtest.h>

#include <string>

namespace unix = quillory_desktop_helper::unix;

namespace {

TEST(Admission, AllowExeLines) {
  struct Case {
    const char* line;
    const char* path;  // nullptr: not an allow line
  };
  const Case cases[] = {
      {"allow_exe=/opt/quillory/quillory", "/opt/quillory/quillory"},
      {"  allow_exe=  /opt/q  \r", "/opt/q"},
      {"\u3000allow_exe=/opt/q", "/opt/q"},
      {"allow_exe=opt/q", nullptr},
      {"allow_exe=", nullptr},
      {"allow_exe =/opt/q", nullptr},
      {"Allow_exe=/opt/q", nullptr},
      {"# allow_exe=/opt/q", nullptr},
      {"other=/opt/q", nullptr},
  };
  for (const auto& c : cases) {
    auto p = unix::parse_allow_exe(c.line);
    if (c.path == nullptr) {
      EXPECT_FALSE(p) << c.line;
    } else {
      ASSERT_TRUE(p) << c.line;
      EXPECT_EQ(p->string(), c.path);
    }
  }
}

TEST(Admission, SeatFileUid) {
  EXPECT_EQ(unix::seat_uid("ACTIVE=c2\nACTIVE_UID=1000\nACTIVE_UID=1001\n"), 1000u);
  EXPECT_EQ(unix::seat_uid("ACTIVE_UID= +42 \n"), 42u);
  EXPECT_EQ(unix::seat_uid("ACTIVE_UID=\nACTIVE_UID=1000\n"), std::nullopt);  // only the first counts
  EXPECT_EQ(unix::seat_uid("ACTIVE_UID=-1\n"), std::nullopt);
  EXPECT_EQ(unix::seat_uid("ACTIVE_UID=4294967296\n"), std::nullopt);
  EXPECT_EQ(unix::seat_uid("ACTIVE_UID=12x\n"), std::nullopt);
  EXPECT_EQ(unix::seat_uid("UID=1000\n"), std::nullopt);
  EXPECT_EQ(unix::seat_uid(""), std::nullopt);
}

TEST(Admission, AdministratorGroups) {
  const char group[] =
      "root:x:0:\nsudo:x:27:ann\nadmin:x:115:\nwheel:x:10:root,ann\nsudoers:x:99:\nbroken:x\n"
      "wheel:x:notanumber:\nusers:x:100:\nadmin:x:116";
  EXPECT_EQ(unix::admin_gids(group), (std::vector<std::uint32_t>{27, 115, 10, 116}));
  EXPECT_TRUE(unix::admin_gids("").empty());
}

TEST(Admission, RootIsAlwaysAnAdministrator) { EXPECT_TRUE(unix::is_admin({0, 0})); }

TEST(Admission, LoaderVariablesOfAnEnvironmentBlock) {
  using namespace std::string_literals;
  struct Case {
    std::string block;
    bool preload;
  };
  const Case cases[] = {
      {"HOME=/root\0LD_PRELOAD=/tmp/x.so\0"s, true},
      {"LD_PRELOAD=libm.so.6"s, true},  // the last entry without its NUL
      {"LD_PRELOAD=\0"s, false},         // set to nothing: no library
      {"LD_PRELOAD\0"s, false},
      {"XLD_PRELOAD=x\0LD_PRELOADX=x\0"s, false},
      {"A=LD_PRELOAD=x\0"s, false},      // inside another value
      {""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(unix::sets_variable(c.block, "LD_PRELOAD"), c.preload) << c.block;
}

}  // namespace
