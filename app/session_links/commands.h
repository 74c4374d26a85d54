#pragma once

// The IPC commands of session links: session_link_create, session_link_list
// and session_link_revoke (session_links.h has what they do).
//
//   session_links::install_link_commands(dispatcher);   // once, at start

#include "app/commands/dispatcher.h"

namespace quillory::session_links {

void install_link_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::session_links
