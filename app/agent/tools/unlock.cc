#include "app/agent/tools/unlock.h"

namespace quillory::agent::unlock {

std::expected<void, std::string> store(account::Secret) { return std::unexpected(std::string(kNoStoreText)); }

std::expected<void, std::string> forget() { return {}; }

}  // namespace quillory::agent::unlock
