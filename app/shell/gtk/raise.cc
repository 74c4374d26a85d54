#include "app/shell/gtk/raise.h"

#include <utility>

#include "app/shell/gtk/assets.h"

namespace quillory::shell {

std::expected<void, ShellError> raise_or_create(App& app, const WindowSpec& spec) {
  if (app.has_window(spec.label)) {
    (void)app.unminimize(spec.label);
    (void)app.show(spec.label);
    return app.set_focus(spec.label);
  }
  if (auto made = app.create_window(spec); !made) return made;
  return app.set_focus(spec.label);
}

WindowSpec page_window(std::string label, std::string title, std::string start_script, PageSize size) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.title = std::move(title);
  spec.width = size.width;
  spec.height = size.height;
  spec.min_width = size.min_width;
  spec.min_height = size.min_height;
  spec.url = assets::page_url();
  spec.start_script = std::move(start_script);
  return spec;
}

}  // namespace quillory::shell
