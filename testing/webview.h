#pragma once

// Driving a web view from a test on the GTK main thread: spin the main loop
// until a condition holds, and run script in a page for its JSON answer.
//
//   ASSERT_TRUE(quillory_testing::spin_until([&] { return loaded; }));
//   auto v = quillory_testing::page_json(view, "return window.__APPROVE__;");
//
// Thread: the GTK main thread only.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillory_testing {

// Runs the GTK main loop until `done` or the limit; false when it never held.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// The JSON of what the async function `body` returns (promises awaited); a
// script error gives {"js_error": message}, no answer within the spin limit a
// failed expectation and a discarded value.
inline nlohmann::json page_json(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string json;
  } r;
  webkit_web_view_call_async_javascript_function(
      view, ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1, nullptr, nullptr, nullptr,
      nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer p) {
        auto* out = static_cast<Result*>(p);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v != nullptr && jsc_value_is_string(v)) {
          gchar* s = jsc_value_to_string(v);
          out->json = s;
          g_free(s);
        } else {
          out->json = nlohmann::json{{"js_error", error != nullptr ? error->message : "no value"}}.dump();
        }
        if (v != nullptr) g_object_unref(v);
        if (error != nullptr) g_error_free(error);
        out->done = true;
      },
      &r);
  EXPECT_TRUE(spin_until([&] { return r.done; })) << body;
  return nlohmann::json::parse(r.json, nullptr, false);
}

}  // namespace quillory_testing
