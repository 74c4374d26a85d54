#include "render/chrome.h"

#include <imgui.h>

#include "backends/imgui_impl_opengl3.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "render/output.h"

namespace quillory_render {
namespace {

// Sizes in points, colours straight (not premultiplied) unless noted.
constexpr float kFontBase = 15.0f;  // the largest text size used; smaller ones scale down
constexpr ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }

// A premultiplied colour as the straight colour the GL painter blends.
ImU32 from_premultiplied(int r, int g, int b, int a, float opacity) {
  const float k = a > 0 ? 255.0f / static_cast<float>(a) : 0.0f;
  const auto ch = [&](int c) { return static_cast<int>(std::min(255.0f, std::round(static_cast<float>(c) * k))); };
  return rgba(ch(r), ch(g), ch(b), static_cast<int>(std::round(static_cast<float>(a) * opacity)));
}

ImU32 with_opacity(int r, int g, int b, int a, float opacity) {
  return rgba(r, g, b, static_cast<int>(std::round(static_cast<float>(a) * opacity)));
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Frame {
  float left, right, top, bottom, radius;
};
constexpr Frame kCentrePanel{22, 22, 18, 18, 12};
constexpr Frame kTextPanel{14, 14, 8, 8, 8};
constexpr float kTextPanelLift = 28;
constexpr float kSpinner = 28, kSpinnerGap = 8, kSwitchingSize = 14;
constexpr float kStalledRow = 320, kSignW = 34, kSignH = 30, kSignGap = 6, kStalledSize = 13.5f, kBangSize = 15;
constexpr float kTextSize = 13;

void spinner(ImDrawList* dl, ImVec2 centre, float size, double t) {
  const float r = size * 0.5f - 2.0f;
  const float a0 = static_cast<float>(std::fmod(t * 6.0, 2.0 * M_PI));
  dl->PathArcTo(centre, r, a0, a0 + 4.4f, 32);
  dl->PathStroke(rgba(255, 255, 255, 255), 0, 3.0f);
}

void warning_sign(ImDrawList* dl, ImFont* font, ImVec2 c) {
  const ImU32 col = rgba(255, 160, 100, 255);
  const ImVec2 pts[3] = {{c.x, c.y - 13}, {c.x - 13, c.y + 11.05f}, {c.x + 13, c.y + 11.05f}};
  dl->AddPolyline(pts, 3, col, ImDrawFlags_Closed, 2.2f);
  const ImVec2 bang = font->CalcTextSizeA(kBangSize, FLT_MAX, 0, "!");
  dl->AddText(font, kBangSize, {c.x - bang.x / 2, c.y + 2 - bang.y / 2}, col, "!");
}

void switching_panel(ImDrawList* dl, ImFont* font, ImVec2 screen, double t) {
  const char* text = kSwitchingText.data();
  const ImVec2 ts = font->CalcTextSizeA(kSwitchingSize, FLT_MAX, 0, text, text + kSwitchingText.size());
  const float row_w = kSpinner + kSpinnerGap + ts.x, row_h = std::max(kSpinner, ts.y);
  const ImVec2 size{row_w + kCentrePanel.left + kCentrePanel.right, row_h + kCentrePanel.top + kCentrePanel.bottom};
  const ImVec2 p0{(screen.x - size.x) / 2, (screen.y - size.y) / 2};
  dl->AddRectFilled(p0, {p0.x + size.x, p0.y + size.y}, rgba(18, 20, 26, 230), kCentrePanel.radius);
  const float x = p0.x + kCentrePanel.left, mid = p0.y + kCentrePanel.top + row_h / 2;
  spinner(dl, {x + kSpinner / 2, mid}, kSpinner, t);
  dl->AddText(font, kSwitchingSize, {x + kSpinner + kSpinnerGap, mid - ts.y / 2}, rgba(255, 255, 255, 255), text,
              text + kSwitchingText.size());
}

void stalled_panel(ImDrawList* dl, ImFont* font, ImVec2 screen) {
  const char* text = kStalledText.data();
  const char* end = text + kStalledText.size();
  const float wrap = kStalledRow - kSignW - kSignGap;
  const ImVec2 ts = font->CalcTextSizeA(kStalledSize, FLT_MAX, wrap, text, end);
  const float row_w = kSignW + kSignGap + ts.x, row_h = std::max(kSignH, ts.y);
  const ImVec2 size{row_w + kCentrePanel.left + kCentrePanel.right, row_h + kCentrePanel.top + kCentrePanel.bottom};
  const ImVec2 p0{(screen.x - size.x) / 2, (screen.y - size.y) / 2};
  const ImVec2 p1{p0.x + size.x, p0.y + size.y};
  dl->AddRectFilled(p0, p1, rgba(44, 18, 18, 230), kCentrePanel.radius);
  dl->AddRect(p0, p1, rgba(200, 60, 60, 180), kCentrePanel.radius, 0, 1.0f);
  const float x = p0.x + kCentrePanel.left, mid = p0.y + kCentrePanel.top + row_h / 2;
  warning_sign(dl, font, {x + kSignW / 2, mid});
  dl->AddText(font, kStalledSize, {x + kSignW + kSignGap, mid - ts.y / 2}, rgba(255, 210, 200, 255), text, end, wrap);
}

void text_panel(ImDrawList* dl, ImFont* font, ImVec2 screen, const HintSlot::Shown& shown) {
  const char* text = shown.text.c_str();
  const char* end = text + shown.text.size();
  const ImVec2 ts = font->CalcTextSizeA(kTextSize, FLT_MAX, 0, text, end);
  const ImVec2 size{ts.x + kTextPanel.left + kTextPanel.right, ts.y + kTextPanel.top + kTextPanel.bottom};
  const ImVec2 p0{(screen.x - size.x) / 2, screen.y - kTextPanelLift - size.y};
  dl->AddRectFilled(p0, {p0.x + size.x, p0.y + size.y}, from_premultiplied(10, 11, 16, 215, shown.opacity),
                    kTextPanel.radius);
  dl->AddText(font, kTextSize, {p0.x + kTextPanel.left, p0.y + kTextPanel.top},
              with_opacity(210, 215, 230, 255, shown.opacity), text, end);
}

ImFont* load_font(ImGuiIO& io) {
  // Latin-1 (with "·"), "—" and "…".
  static const ImWchar kRanges[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0x2026, 0x2026, 0};
  ImFontConfig config;
  config.OversampleH = 2;
  if (std::filesystem::exists(kOverlayFontPath)) {
    if (ImFont* f = io.Fonts->AddFontFromFileTTF(kOverlayFontPath, kFontBase * kPixelsPerPoint, &config, kRanges)) {
      return f;
    }
  }
  diag(fmt::format("overlay font {} not found; using the built-in font", kOverlayFontPath));
  return io.Fonts->AddFontDefault();
}

}  // namespace

std::expected<std::unique_ptr<Overlay>, std::string> Overlay::create() {
  std::unique_ptr<Overlay> o(new Overlay);
  IMGUI_CHECKVERSION();
  o->ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(o->ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  o->font_ = load_font(io);
  if (!ImGui_ImplOpenGL3_Init("#version 100")) return std::unexpected("painter");
  o->painter_ = true;
  o->last_time_ = now_seconds();
  return o;
}

Overlay::~Overlay() {
  if (!ctx_) return;
  ImGui::SetCurrentContext(ctx_);
  if (painter_) ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(ctx_);
}

void Overlay::paint(int win_w, int win_h, const OverlayContent& c) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 screen{static_cast<float>(win_w) / kPixelsPerPoint, static_cast<float>(win_h) / kPixelsPerPoint};
  io.DisplaySize = screen;
  io.DisplayFramebufferScale = {kPixelsPerPoint, kPixelsPerPoint};
  const double t = now_seconds();
  io.DeltaTime = static_cast<float>(std::max(t - last_time_, 1e-4));
  last_time_ = t;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  if (c.switching) {
    switching_panel(dl, font_, screen, t);
  } else if (c.stalled) {
    stalled_panel(dl, font_, screen);
  }
  if (c.text) text_panel(dl, font_, screen, *c.text);
  if (c.cursor && c.cursor_texture) {
    const PixelRect r = *c.cursor;
    const ImVec2 p0{r.x / kPixelsPerPoint, r.y / kPixelsPerPoint};
    const ImVec2 p1{(r.x + r.w) / kPixelsPerPoint, (r.y + r.h) / kPixelsPerPoint};
    dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(c.cursor_texture)), p0, p1, {0, 0}, {1, 1});
  }
  ImGui::Render();
  glViewport(0, 0, win_w, win_h);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace quillory_render
