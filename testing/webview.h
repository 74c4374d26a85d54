#pragma once

// Driving a web view from a test on the GTK main thread: spin the main loop
// until a condition holds, and run script in a page for its JSON answer or
// for its answer as text.
//
//   ASSERT_TRUE(quillory_testing::spin_until([&] { return loaded; }));
//   auto v = quillory_testing::page_json(view, "return window.__APPROVE__;");
//   EXPECT_EQ(quillory_testing::page_text(view, "return await call('x', {});"), R"({"ok":null})");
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

// Runs the GTK main loop for `d`, so that the window work and the events
// posted meanwhile happen.
inline void spin_for(std::chrono::milliseconds d) { (void)spin_until([] { return false; }, d); }

// Runs it `step` at a time until `done` (checked before each step); false
// when it did not hold within 20 s.
inline bool spin_steps_until(const std::function<bool()>& done, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    spin_for(step);
  }
  return true;
}

namespace internal {

// Runs `body` as an async function in the page of `view` and spins the main
// loop until it answers or `limit` passes; `take` is handed the value (null
// on a script error) and the error (null without one). False, with nothing
// taken, when no answer came.
inline bool call_async(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit,
                       const std::function<void(JSCValue*, GError*)>& take) {
  struct Call {
    const std::function<void(JSCValue*, GError*)>* take;
    bool done = false;
  } call{&take};
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<Call*>(p);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        (*c->take)(v, error);
        if (v != nullptr) g_object_unref(v);
        if (error != nullptr) g_error_free(error);
        c->done = true;
      },
      &call);
  return spin_until([&] { return call.done; }, limit);
}

}  // namespace internal

// The JSON of what the async function `body` returns (promises awaited); a
// script error gives {"js_error": message}, no answer within the spin limit a
// failed expectation and a discarded value.
inline nlohmann::json page_json(WebKitWebView* view, const std::string& body) {
  std::string json;
  const bool answered = internal::call_async(
      view, "return JSON.stringify(await (async () => {" + body + "})());", std::chrono::seconds(20),
      [&](JSCValue* v, GError* error) {
        if (v != nullptr && jsc_value_is_string(v)) {
          gchar* s = jsc_value_to_string(v);
          json = s;
          g_free(s);
        } else {
          json = nlohmann::json{{"js_error", error != nullptr ? error->message : "no value"}}.dump();
        }
      });
  EXPECT_TRUE(answered) << body;
  return nlohmann::json::parse(json, nullptr, false);
}

// What the async function `body` returns (promises awaited) as JavaScript
// writes it as text ("undefined" for undefined); a script error gives
// "JSERROR:<message>", no answer within `limit` a failed expectation and an
// empty text.
inline std::string page_text(WebKitWebView* view, const std::string& body,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string text;
  const bool answered = internal::call_async(view, body, limit, [&](JSCValue* v, GError* error) {
    if (v != nullptr) {
      char* s = jsc_value_is_undefined(v) ? g_strdup("undefined") : jsc_value_to_string(v);
      text = s;
      g_free(s);
    } else {
      text = std::string("JSERROR:") + (error != nullptr ? error->message : "");
    }
  });
  EXPECT_TRUE(answered) << "no answer to " << body;
  return text;
}

}  // namespace quillory_testing
