#include "app/agent/ui_tasks.h"

#include <boost/url/parse.hpp>

#include "base/text/text.h"

namespace quillory::agent::ui_tasks {
namespace {
namespace text = quillory_base::text;
}  // namespace

bool web_address(std::string_view address) {
  if (!text::is_valid_utf8(address) || text::count_scalars(address) > kMaxWebAddress) return false;
  for (std::size_t pos = 0; pos < address.size();)
    if (text::is_white_space(text::next_scalar(address, pos))) return false;
  const auto url = boost::urls::parse_uri(boost::core::string_view(address.data(), address.size()));
  if (!url) return false;
  const std::string scheme = text::ascii_lower(url->scheme());
  return (scheme == "http" || scheme == "https") && url->has_authority() && !url->encoded_host().empty();
}

bool same_app(std::string_view a, std::string_view b) {
  std::string x = text::to_lower(text::trim(a)), y = text::to_lower(text::trim(b));
  if (x.empty() || y.empty()) return false;
  if (x.size() > y.size()) std::swap(x, y);
  return y.starts_with(x) && (y.size() == x.size() || y[x.size()] == ' ');
}

}  // namespace quillory::agent::ui_tasks
