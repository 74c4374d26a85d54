#include "app/shell/raise.h"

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

}  // namespace quillory::shell
