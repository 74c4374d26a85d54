#include "app/shell/gtk/tray.h"

#include <libayatana-appindicator/app-indicator.h>

namespace quillory::shell {

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const TraySpec& spec, ItemHandler on_item) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->on_item_ = std::move(on_item);
  tray->menu_ = gtk_menu_new();
  if (tray->menu_ == nullptr) return std::unexpected("cannot create the tray menu");
  g_object_ref_sink(tray->menu_);
  for (const auto& spec_item : spec.items) {
    auto item = std::make_unique<Item>();
    item->id = spec_item.id;
    item->tray = tray.get();
    item->widget = gtk_menu_item_new_with_label(spec_item.text.c_str());
    if (item->widget == nullptr) return std::unexpected("cannot create the tray menu item " + spec_item.id);
    gtk_widget_set_sensitive(item->widget, TRUE);
    g_signal_connect(item->widget, "activate", G_CALLBACK(&Tray::on_activate), item.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item->widget);
    tray->items_.push_back(std::move(item));
  }
  gtk_widget_show_all(tray->menu_);

  tray->indicator_ = app_indicator_new(spec.id.c_str(), spec.icon_name.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator_ == nullptr) return std::unexpected("cannot create the tray icon");
  app_indicator_set_title(tray->indicator_, spec.title.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  if (!tray->items_.empty()) app_indicator_set_secondary_activate_target(tray->indicator_, tray->items_[0]->widget);
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::on_activate(GtkWidget*, void* data) {
  auto* item = static_cast<Item*>(data);
  if (item->tray->on_item_) item->tray->on_item_(item->id);
}

bool Tray::activate(const std::string& id) {
  for (auto& item : items_) {
    if (item->id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item->widget));
      return true;
    }
  }
  return false;
}

std::vector<std::string> Tray::item_texts() const {
  std::vector<std::string> out;
  for (const auto& item : items_) out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item->widget)));
  return out;
}

}  // namespace quillory::shell
