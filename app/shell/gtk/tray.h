#pragma once

// The tray icon on libayatana-appindicator3: an indicator with the id "main",
// the title "Quillory" and a menu of the items "show" and "quit".
//
//   auto tray = quillory::shell::Tray::create({.id = "main", .title = "Quillory",
//       .items = {{"show", "Show Quillory"}, {"quit", "Quit"}}}, on_item);
//
// An indicator never reports a click on the icon itself: a primary click
// always opens the menu. The middle click (the indicator's secondary
// activation) chooses the first item instead, so "show" is one click away.
// Thread: the GTK main thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace quillory::shell {

struct TrayItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string title;
  std::string icon_name;
  std::vector<TrayItem> items;
};

class Tray {
 public:
  using ItemHandler = std::function<void(const std::string& id)>;

  // Fails when the indicator or its menu cannot be made.
  static std::expected<std::unique_ptr<Tray>, std::string> create(const TraySpec& spec, ItemHandler on_item);
  ~Tray();

  // Activates the item as the desktop would when the user picks it; false for
  // an unknown id.
  bool activate(const std::string& id);
  std::vector<std::string> item_texts() const;

 private:
  struct Item {
    std::string id;
    GtkWidget* widget = nullptr;
    Tray* tray = nullptr;
  };
  Tray() = default;
  static void on_activate(GtkWidget*, void* data);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;
  ItemHandler on_item_;
};

}  // namespace quillory::shell
