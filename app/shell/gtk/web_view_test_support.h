#pragma once

// The web view of a window of the real shell once its page has loaded, for
// tests that drive the shell on the GTK main thread.
//
//   WebKitWebView* view = shell::test::loaded_view(*app_, "files-7");
//   if (view == nullptr) return;  // the failure is recorded
//   EXPECT_TRUE(shell::test::page_loaded(app_->web_view("main")));
//
// Thread: the GTK main thread only.

#include <webkit2/webkit2.h>

#include <string>

#include <gtest/gtest.h>

#include "app/shell/gtk/shell.h"
#include "testing/webview.h"

namespace quillory::shell::test {

// Spins the main loop until the page of `view` has stopped loading and has
// an address; false when that did not happen within the spin limit.
inline bool page_loaded(WebKitWebView* view) {
  return quillory_testing::spin_until(
      [view] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr; });
}

// The web view of the window `label`, once its page has loaded (a failed
// expectation when it did not); null, with a failed expectation, when the
// shell has no such window.
inline WebKitWebView* loaded_view(const App& app, const std::string& label) {
  WebKitWebView* view = app.web_view(label);
  EXPECT_NE(view, nullptr) << label;
  if (view == nullptr) return nullptr;
  EXPECT_TRUE(page_loaded(view));
  return view;
}

}  // namespace quillory::shell::test
