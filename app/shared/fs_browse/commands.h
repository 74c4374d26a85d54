#pragma once

// The viewer's file commands: "fs_list" and "fs_get" ask the host of a play
// for a listing or a file, "local_ls" lists the local pane, "send_file" and
// "send_file_path" send a file to the host of a play.
//
//   fs_browse::install_commands(dispatcher);
//
// Errors are the texts the UI shows: "session not found" without such a
// play, "cannot list the folder" / "dosya istenemedi" when the request
// cannot be queued, "couldn't send the file" when a send fails. "local_ls"
// never reports a path problem: it lists empty. A file sent is recorded for
// the audit (the state's audit watch, file_sent): with its size from "send_file", without
// from "send_file_path". While "send_file_path" sends, "file-send-progress"
// tells the bytes the host holds (peer: the play id in decimal; see
// file_send::OnProgress for how often).

#include "app/shell/commands/dispatcher.h"

namespace quillory::fs_browse {

void install_commands(commands::Dispatcher& dispatcher);

}  // namespace quillory::fs_browse
