// The asset server on small bundles made here, the embedded bundle of this
// build, and both loaded into real WebKitGTK web views under a private X server.
#include "app/shell/gtk/assets.h"

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/gtk/grants.h"
#include "app/shell/gtk/ipc_bridge.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/gtk/web_view_test_support.h"
#include "base/log/log.h"
#include "testing/desktop_suite.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/webview.h"

namespace quillory::shell::assets {
namespace {

using namespace std::chrono_literals;

// Keeps the compressed contents alive for the bundles of a test.
class BundleMaker {
 public:
  BundleMaker& add(std::string path, const std::string& content) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      content.size(), reinterpret_cast<const uint8_t*>(content.data()), &size,
                                      out.data()));
    out.resize(size);
    paths_.push_back(std::move(path));
    packed_.push_back(std::move(out));
    sizes_.push_back(content.size());
    return *this;
  }
  Bundle bundle(std::string policy = "default-src 'self'") const {
    Bundle b;
    b.content_security_policy = std::move(policy);
    for (size_t i = 0; i < paths_.size(); ++i) b.files.push_back(File{paths_[i], packed_[i], sizes_[i]});
    return b;
  }

 private:
  std::deque<std::string> paths_;
  std::deque<std::vector<uint8_t>> packed_;
  std::deque<size_t> sizes_;
};

// Collects the lines of the asset server's logger.
// This module's log messages; what came before is forgotten.
std::shared_ptr<quillory_testing::LogCapture> capture_logs() {
  auto logs = quillory_testing::capture_logs("quillory::shell::assets");
  logs->take();
  return logs;
}

BundleMaker site() {
  BundleMaker m;
  m.add("/index.html", "<!doctype html><p>page</p>")
      .add("/_app/version.json", R"({"version":"1"})")
      .add("/docs.html", "docs")
      .add("/guide/index.html", "guide")
      .add("/app.js", "export {}")
      .add("/a.css", "p{}")
      .add("/f.woff2", "wOF2")
      .add("/favicon.svg", "<svg/>");
  return m;
}

struct FallbackCase {
  std::string request;
  std::string served;
  std::vector<std::string> logs;
};

TEST(AssetServe, MissingPathsFollowTheFallbackOrderWithTheirLogLines) {
  auto logs = capture_logs();
  const BundleMaker m = site();
  const AssetServer server(m.bundle());
  const std::vector<FallbackCase> cases{
      {"/_app/version.json", "/_app/version.json", {}},
      {"/index.html", "/index.html", {}},
      {"/", "/index.html", {"Asset `/` not found; fallback to index.html"}},
      {"/docs", "/docs.html", {"Asset `/docs` not found; fallback to /docs.html"}},
      {"/guide",
       "/guide/index.html",
       {"Asset `/guide` not found; fallback to /guide.html", "Asset `/guide` not found; fallback to /guide/index.html"}},
      {"/guide/",
       "/guide/index.html",
       {"Asset `/guide/` not found; fallback to /guide.html",
        "Asset `/guide/` not found; fallback to /guide/index.html"}},
      {"/settings",
       "/index.html",
       {"Asset `/settings` not found; fallback to /settings.html",
        "Asset `/settings` not found; fallback to /settings/index.html",
        "Asset `/settings` not found; fallback to index.html"}},
      // Looked up as given: a dot segment names no file, and nothing outside
      // the bundle can be named at all.
      {"/guide/../docs.html",
       "/index.html",
       {"Asset `/guide/../docs.html` not found; fallback to /guide/../docs.html.html",
        "Asset `/guide/../docs.html` not found; fallback to /guide/../docs.html/index.html",
        "Asset `/guide/../docs.html` not found; fallback to index.html"}},
  };
  for (const auto& c : cases) {
    auto asset = server.serve(c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->path, c.served) << c.request;
    EXPECT_EQ(logs->take(), c.logs) << c.request;
  }
  EXPECT_EQ(server.serve("/_app/version.json")->body, R"({"version":"1"})");
  EXPECT_EQ(server.serve("/settings")->body, "<!doctype html><p>page</p>");
}

TEST(AssetServe, ContentTypeFollowsTheExtension) {
  const BundleMaker m = site();
  const AssetServer server(m.bundle());
  const std::map<std::string, std::string> types{
      {"/", "text/html; charset=utf-8"},        {"/app.js", "text/javascript; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},    {"/favicon.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},               {"/_app/version.json", "application/json"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(server.serve(path)->content_type, type) << path;
  EXPECT_EQ(content_type_of("/x.bin"), "application/octet-stream");
}

TEST(AssetServe, BundleWithoutPageOrWithBadContentFails) {
  BundleMaker m;
  m.add("/a.js", "x");
  EXPECT_EQ(AssetServer(m.bundle()).serve("/b").error(), AssetError::NotFound);

  const BundleMaker good = site();
  Bundle bad = good.bundle();
  bad.files[0].size += 1;  // /index.html no longer expands to its recorded size
  const uint8_t junk[] = {1, 2, 3};
  bad.files[1].brotli = junk;
  const AssetServer server(std::move(bad));
  EXPECT_EQ(server.serve("/index.html").error(), AssetError::Corrupt);
  EXPECT_EQ(server.serve("/_app/version.json").error(), AssetError::Corrupt);
  EXPECT_TRUE(server.serve("/docs.html"));
}

std::string digest(const std::string& script) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  guint8 raw[32];
  gsize len = sizeof raw;
  g_checksum_get_digest(sum, raw, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(raw, len);
  std::string out = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return out;
}

TEST(EmbeddedBundle, HoldsTheBuiltPageWithItsDigestsInThePolicy) {
  const AssetServer server(Bundle::embedded());
  auto index = server.serve("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("/_app/immutable/entry/"), std::string::npos);
  auto stamp = server.serve("/_app/version.json");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->path, "/_app/version.json");
  EXPECT_TRUE(std::regex_match(stamp->body, std::regex(R"(\{"version":\s*"[0-9]+"\})"))) << stamp->body;
  EXPECT_EQ(server.serve("/favicon.svg")->content_type, "image/svg+xml");

  const std::string& policy = server.content_security_policy();
  const std::regex inline_script(R"(<script>([\s\S]*?)</script>)");
  int inline_scripts = 0;
  for (std::sregex_iterator it(index->body.begin(), index->body.end(), inline_script), end; it != end; ++it) {
    ++inline_scripts;
    EXPECT_NE(policy.find(digest((*it)[1].str())), std::string::npos);
  }
  EXPECT_GE(inline_scripts, 1);
  for (const auto& f : Bundle::embedded().files) {
    auto asset = server.serve(f.path);
    ASSERT_TRUE(asset) << f.path;
    EXPECT_EQ(asset->path, f.path);
    if (f.path.ends_with(".js")) {
      EXPECT_NE(policy.find(digest(asset->body)), std::string::npos) << f.path;
    }
  }
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << policy;
  EXPECT_NE(policy.find("; connect-src 'self' ws://127.0.0.1:*; "), std::string::npos) << policy;
  EXPECT_NE(policy.find("; frame-ancestors 'none'; form-action 'none'"), std::string::npos) << policy;
}

// ---------------------------------------------------------------------------
// In WebKit.

using quillory_testing::spin_until;

// Reports every policy violation of the page, from before its first script.
constexpr const char kViolationProbe[] = R"js(
  window.__violations = [];
  document.addEventListener('securitypolicyviolation',
      (e) => window.__violations.push(e.violatedDirective));
)js";

class InWebKit : public quillory_testing::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override {
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    if (context_ != nullptr) g_object_unref(context_);
  }

  // A web context of its own (its storage in a temporary folder) serving `bundle`.
  void serve(Bundle bundle) {
    const std::string data = (dir_.path() / "data").string(), cache = (dir_.path() / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    auto server = std::make_shared<AssetServer>(std::move(bundle));
    ASSERT_TRUE(register_scheme(context_, server));
    EXPECT_FALSE(register_scheme(context_, server));
  }

  WebKitWebView* open(std::string_view url) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* probe =
        webkit_user_script_new(kViolationProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 780);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    windows_.push_back(window);
    load(view, url);
    return view;
  }

  static void load(WebKitWebView* view, std::string_view url) {
    bool finished = false;
    gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                   if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                                 }),
                                 &finished);
    webkit_web_view_load_uri(view, std::string(url).c_str());
    EXPECT_TRUE(spin_until([&] { return finished; })) << url;
    g_signal_handler_disconnect(view, id);
  }

  // The JSON of what the async function body returns (promises awaited).
  static nlohmann::json js(WebKitWebView* view, const std::string& body) { return quillory_testing::page_json(view, body); }

  // Polls `expr` until it is true.
  static bool wait_for(WebKitWebView* view, const std::string& expr, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (js(view, "return !!(" + expr + ");") == true) return true;
      quillory_testing::spin_for(50ms);
    }
    return false;
  }

  quillory_testing::TempDir dir_;
  BundleMaker maker_;  // outlives the context, whose server reads from it
  WebKitWebContext* context_ = nullptr;
  std::vector<GtkWidget*> windows_;
};

constexpr const char kHashed[] = "window.hashed = 1;";
constexpr const char kUnhashed[] = "window.unhashed = 1;";

TEST_F(InWebKit, PolicyHeaderModulesFetchAndStorageWork) {
  maker_.add("/index.html", std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>") +
                           "<script>" + kHashed + "</script><script>" + kUnhashed + "</script>" +
                           "<script type=\"module\" src=\"/_app/main.js\"></script></body></html>")
      .add("/_app/main.js", "import { value } from '/_app/lib.js'; window.moduleValue = value;")
      .add("/_app/lib.js", "export const value = 42;")
      .add("/_app/version.json", R"({"version":"7"})");
  serve(maker_.bundle("default-src 'self'; script-src 'self' " + digest(kHashed) +
                 "; connect-src 'self'; object-src 'none'"));
  WebKitWebView* view = open(std::string(kStartUrl) + "settings?x=1");

  ASSERT_TRUE(wait_for(view, "window.moduleValue === 42"));
  EXPECT_EQ(js(view, "return window.hashed ?? null;"), 1);
  EXPECT_EQ(js(view, "return window.unhashed ?? null;"), nullptr);
  EXPECT_EQ(js(view, "return window.__violations;"), nlohmann::json::array({"script-src-elem"}));
  EXPECT_EQ(js(view, "return location.origin;"), std::string(kOrigin));
  EXPECT_EQ(js(view, "return window.isSecureContext;"), true);

  EXPECT_EQ(js(view, "return await (await fetch('/_app/version.json')).json();"), (nlohmann::json{{"version", "7"}}));
  EXPECT_EQ(js(view, "const r = await fetch('/no/such/file'); return [r.status, (await r.text()).slice(0, 15)];"),
            nlohmann::json::array({200, "<!doctype html>"}));

  EXPECT_EQ(js(view, "localStorage.setItem('quillory.theme.v1', 'dark'); return true;"), true);
  load(view, kStartUrl);
  EXPECT_EQ(js(view, "return localStorage.getItem('quillory.theme.v1');"), "dark");
}

TEST_F(InWebKit, OtherHostsOfTheSchemeAreNotServed) {
  maker_ = site();
  serve(maker_.bundle());
  WebKitWebView* view = open(kStartUrl);
  std::string failed;
  g_signal_connect(view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer p) {
                     *static_cast<std::string*>(p) = uri;
                     return FALSE;
                   }),
                   &failed);
  load(view, "quillory-app://elsewhere/index.html");
  EXPECT_EQ(failed, "quillory-app://elsewhere/index.html");
}

TEST_F(InWebKit, EmbeddedPageBootsWithoutPolicyViolations) {
  serve(Bundle::embedded());
  WebKitWebView* view = open(kStartUrl);
  // The page shell mounts its root into the body once its modules have run.
  ASSERT_TRUE(wait_for(view, "document.body.innerText.trim().length > 0"));
  EXPECT_EQ(js(view, "return document.title;"), "Quillory");
  EXPECT_EQ(js(view, "return [...document.styleSheets].length > 0;"), true);
  EXPECT_EQ(js(view, "return window.__violations;"), nlohmann::json::array());
}

// The real shell: its main window on the default web context, its bridge
// with the grant table as the hook for its own commands.
class InShell : public InWebKit {
 protected:
  void SetUp() override {
    register_scheme(webkit_web_context_get_default(), std::make_shared<AssetServer>(Bundle::embedded()));
    auto app = App::create(nullptr, nullptr);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    app_->set_app_origins({std::string(kOrigin)});
    app_->set_builtin_acl([](const std::string& label, const std::string& cmd) { return grants::allowed(label, cmd); });
    app_->set_command_handler([](IpcCall& call) {
      if (call.cmd != "app_version") return false;
      call.reply.ok(nlohmann::json{{"label", call.label}, {"origin", call.origin}});
      return true;
    });
  }
  void TearDown() override { app_.reset(); }

  WebKitWebView* window(const std::string& label) {
    WindowSpec spec;
    spec.label = label;
    spec.url = std::string(kStartUrl);
    spec.visible = false;
    EXPECT_TRUE(app_->create_window(spec));
    WebKitWebView* view = app_->web_view(label);
    EXPECT_TRUE(test::page_loaded(view));
    return view;
  }

  static nlohmann::json call(WebKitWebView* view, const std::string& cmd,
                             const nlohmann::json& args = nlohmann::json::object()) {
    return js(view, "const r = await window.webkit.messageHandlers.quillory.postMessage(JSON.stringify({cmd: " +
                        nlohmann::json(cmd).dump() + ", args: " + args.dump() +
                        "})); return typeof r === 'string' ? JSON.parse(r) : r;");
  }

  std::unique_ptr<App> app_;
};

TEST_F(InShell, PageShowsItsWindowAndCommandsRoundTripThroughTheBridge) {
  WebKitWebView* main = window("main");
  // The booted page shows its own window through the bridge.
  ASSERT_TRUE(spin_until([&] { return app_->is_visible("main").value_or(false); }));
  EXPECT_EQ(call(main, "app_version"),
            (nlohmann::json{{"ok", {{"label", "main"}, {"origin", std::string(kOrigin)}}}}));
  EXPECT_EQ(call(main, "plugin:window|is_visible"), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(call(main, "plugin:window|set_title"),
            (nlohmann::json{{"err", "Command plugin:window|set_title not allowed by ACL"}}));

  // The shell's identity commands answer once the identity is set.
  EXPECT_EQ(call(main, "plugin:app|version"), (nlohmann::json{{"err", "Command plugin:app|version not found"}}));
  app_->set_app_info({.name = "Quillory", .version = "1.2.3"});
  EXPECT_EQ(call(main, "plugin:app|version"), (nlohmann::json{{"ok", "1.2.3"}}));
  EXPECT_EQ(call(main, "plugin:app|name"), (nlohmann::json{{"ok", "Quillory"}}));

  // Main brings up another window by its label; that window may not do the same.
  WebKitWebView* session = window("session-4");
  ASSERT_TRUE(spin_until([&] { return app_->is_visible("session-4").value_or(false); }));
  ASSERT_TRUE(app_->hide("session-4"));
  EXPECT_EQ(call(main, "plugin:window|show_window", {{"label", "session-4"}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(*app_->is_visible("session-4"));
  EXPECT_EQ(call(main, "plugin:window|show_window", {{"label", "session-9"}}),
            (nlohmann::json{{"err", "window not found"}}));
  EXPECT_EQ(call(session, "plugin:window|show_window", {{"label", "main"}}),
            (nlohmann::json{{"err", "Command plugin:window|show_window not allowed by ACL"}}));

  WebKitWebView* other = window("settings");
  EXPECT_EQ(call(other, "plugin:window|start_dragging"),
            (nlohmann::json{{"err", "Command plugin:window|start_dragging not allowed by ACL"}}));
  EXPECT_EQ(call(other, "app_version")["ok"]["label"], "settings");
}

}  // namespace
}  // namespace quillory::shell::assets
