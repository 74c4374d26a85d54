#include "app/shared/auth/approval.h"

#include <gtk/gtk.h>

#include <optional>

#include "app/shared/events/events.h"
#include "app/shared/i18n/i18n.h"
#include "app/shell/gtk/assets.h"
#include "app/shell/gtk/start_script.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/short_names.h"

namespace quillory::auth {

namespace {

constexpr const char kLogTarget[] = "quillory::auth";
constexpr int kWidth = 400;
constexpr int kHeight = 300;

quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

struct ApprovePage {
  std::uint64_t id = 0;
  std::string peer;
  std::string pw;
  std::optional<std::string> name;    // the viewer's claim, when it made one
  std::optional<std::string> device;
};
template <class T>
constexpr bool absent(const std::optional<T>& v) {
  return !v.has_value();
}
constexpr auto json_shape(json::Tag<ApprovePage>) {
  return json::record("ApprovePage", json::req("id", &ApprovePage::id), json::req("peer", &ApprovePage::peer),
                      json::req("pw", &ApprovePage::pw),
                      json::def("name", &ApprovePage::name).skip_if(&absent<std::string>),
                      json::def("device", &ApprovePage::device).skip_if(&absent<std::string>));
}

void give_back_slot(std::atomic<std::uint64_t>& count) {
  std::uint64_t n = count.load();
  while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
  }
}

}  // namespace

std::string approval_label(std::uint64_t id) { return "approve-" + std::to_string(id); }

std::string approval_peer_text(std::string_view peer) {
  std::string compact;
  for (char c : peer) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') compact += c;
  }
  bool digits = compact.size() == 9;
  for (char c : compact) digits = digits && c >= '0' && c <= '9';
  return digits ? compact : std::string(peer);
}

std::string approval_start_script(std::uint64_t id, std::string_view peer, std::string_view mode,
                                  const ViewerClaim* claim) {
  ApprovePage page{.id = id,
                   .peer = approval_peer_text(peer),
                   .pw = std::string(mode),
                   .name = claim ? std::optional(claim->name) : std::nullopt,
                   .device = claim ? std::optional(claim->device) : std::nullopt};
  return shell::start_script("__APPROVE__", json::write(page));
}

PopupSlotGuard::~PopupSlotGuard() {
  if (app_ == nullptr) return;
  give_back_slot(*count_);
  close_approval_window(*app_, id_);
}

std::optional<PopupSlotGuard> open_approval_window(shell::App& app, std::atomic<std::uint64_t>& open_count,
                                                   std::uint64_t id, std::string_view peer, std::string_view mode,
                                                   const ViewerClaim* claim) {
  shell::WindowSpec spec{
      .label = approval_label(id),
      .title = std::string(i18n::t("title.approve")),
      .width = kWidth,
      .height = kHeight,
      .min_width = 0,
      .min_height = 0,
      .url = shell::assets::page_url(),
      .html = "",
      .base_uri = "",
      .visible = true,
      .start_script = approval_start_script(id, peer, mode, claim),
  };
  auto made = app.main_thread()->call([&app, &spec]() -> std::expected<void, shell::ShellError> {
    auto done = app.create_window(spec);
    if (!done) return done;
    if (GtkWidget* window = app.gtk_window(spec.label)) gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
    return done;
  });
  std::string_view error;
  if (!made) error = shell::error_text(made.error());
  else if (!*made) error = shell::error_text(made->error());
  if (!error.empty()) {
    logger()->warn("approval window failed to open e={}", error);
    return std::nullopt;
  }
  open_count.fetch_add(1);
  return std::optional<PopupSlotGuard>(std::in_place, app, open_count, id);
}

void close_approval_window(shell::App& app, std::uint64_t id) {
  auto job = [&app, label = approval_label(id)] {
    if (app.has_window(label)) (void)app.close(label);
  };
  if (app.main_thread()->on_main_thread()) job();
  else app.main_thread()->post(std::move(job));
}

std::pair<std::uint64_t, quillory_base::rt::OneshotReceiver<PasswordReply>> open_pw_prompt(
    shell::App& app, quillory_base::rt::CountedMutex& mu, PasswordPrompts& prompts,
    std::atomic<std::uint64_t>& next_id, std::string_view peer) {
  std::uint64_t id = next_id.fetch_add(1);
  auto [tx, rx] = quillory_base::rt::Oneshot<PasswordReply>::make();
  {
    std::lock_guard lock(mu);
    prompts.insert_or_assign(id, std::move(tx));
  }
  (void)events::emit(app, "auth-prompt", events::AuthPrompt{.req = id, .peer = std::string(peer)});
  return {id, std::move(rx)};
}

}  // namespace quillory::auth
