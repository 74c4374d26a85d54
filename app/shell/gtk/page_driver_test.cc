// The page driver on a real GTK and WebKitGTK under a private X server: requests over its
// socket run script in a window's page and take its picture.
#include "app/shell/gtk/page_driver.h"

#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/gtk/shell.h"
#include "testing/shell_suite.h"
#include "testing/temp_dir.h"
#include "testing/webview.h"

namespace quillory::shell {
namespace {

class Driver : public quillory_testing::ShellSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_app());
    bool loaded = false;
    app_->on_page_load([&](App&, const std::string&, const std::string&, PageLoad e) {
      if (e == PageLoad::Finished) loaded = true;
    });
    WindowSpec spec;
    spec.label = "main";
    spec.html = "<title>Driven</title><body style='background:#0a6e7c'><p id=p>page</p></body>";
    spec.width = 320;
    spec.height = 200;
    ASSERT_TRUE(app_->create_window(spec));
    ASSERT_TRUE(quillory_testing::spin_until([&] { return loaded; }));
    path_ = (tmp_.path() / "driver.sock").string();
    auto driver = PageDriver::start(*app_, path_);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
  }
  // The driver goes before the shell it drives.
  void TearDown() override {
    driver_.reset();
    ShellSuite::TearDown();
  }

  int connect_client() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Sends one request line and spins the main loop until its answer line has come.
  nlohmann::json ask(int fd, const std::string& line) {
    std::string out = line + "\n";
    EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::string got;
    EXPECT_TRUE(quillory_testing::spin_until([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      return !got.empty() && got.back() == '\n';
    })) << "no answer to " << line;
    return nlohmann::json::parse(got, nullptr, false);
  }

  quillory_testing::TempDir tmp_;
  std::string path_;
  std::unique_ptr<PageDriver> driver_;
};

TEST_F(Driver, TheSocketIsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Driver, ScriptsAnswerWithTheirJsonValueOrAnError) {
  int fd = connect_client();
  const struct {
    const char* request;
    nlohmann::json want;
  } cases[] = {
      {R"({"window":"main","script":"return document.title;"})", {{"ok", "Driven"}}},
      {R"({"window":"main","script":"return {n: 1 + 1, list: [true, null]};"})",
       {{"ok", {{"n", 2}, {"list", {true, nullptr}}}}}},
      {R"({"window":"main","script":"await new Promise(r => setTimeout(r, 10)); return 'later';"})", {{"ok", "later"}}},
      {R"({"window":"main","script":"document.title = 'x';"})", {{"ok", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(fd, c.request), c.want) << c.request;
  const struct {
    const char* request;
    const char* contains;
  } failures[] = {
      {R"({"window":"main","script":"throw new Error('boom');"})", "boom"},
      {R"({"window":"session-9","script":"return 1;"})", "no window session-9"},
      {R"({"script":"return 1;"})", "window"},
      {R"({"window":"main"})", "script"},
      {R"(not json)", "window"},
  };
  for (const auto& f : failures) {
    auto answer = ask(fd, f.request);
    ASSERT_TRUE(answer.contains("err")) << f.request << " → " << answer.dump();
    EXPECT_NE(answer["err"].get<std::string>().find(f.contains), std::string::npos) << answer.dump();
  }
  ::close(fd);
}

TEST_F(Driver, AScreenshotIsAPngOfTheWindow) {
  int fd = connect_client();
  auto answer = ask(fd, R"({"window":"main","screenshot":true})");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  gsize n = 0;
  guchar* png = g_base64_decode(answer["ok"]["png"].get<std::string>().c_str(), &n);
  ASSERT_GT(n, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(png) + 1, 3), "PNG");
  g_free(png);
  ::close(fd);
}

TEST_F(Driver, AnotherFileAtThePathIsNotReplaced) {
  const auto other = (tmp_.path() / "plain").string();
  std::ofstream(other) << "keep";
  auto driver = PageDriver::start(*app_, other);
  EXPECT_FALSE(driver);
  std::ifstream in(other);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace quillory::shell
