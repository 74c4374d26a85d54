#pragma once

// The names the topic files of the utility commands write their command
// bodies with.
//
//   d.set_async("permissions_status", [](Call) -> Async { co_return commands::ok_null(); });

#include <boost/asio/awaitable.hpp>

#include "app/shell/commands/dispatcher.h"

namespace quillory::utility_commands {

using commands::Call;
using commands::Result;
using Async = boost::asio::awaitable<Result>;

}  // namespace quillory::utility_commands
