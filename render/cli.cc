#include "render/cli.h"

#include <algorithm>

#include "render/words.h"

namespace quillory_render::cli {

std::uint64_t parse_wid(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (auto hex = words::parse_unsigned(text, 16)) return *hex;
  // Decimal digits are hexadecimal digits too: this only helps a decimal
  // value too large to read as hexadecimal.
  if (auto dec = words::parse_unsigned(text, 10)) return *dec;
  return 0;
}

Options parse_args(std::span<const std::string_view> args, std::optional<std::string_view> pace_env) {
  Options opts;
  opts.pace = !pace_env || words::is_true_word(*pace_env);
  // "--probe" counts wherever it stands, even where it would be a value.
  opts.probe = std::find(args.begin(), args.end(), "--probe") != args.end();
  opts.version = std::find(args.begin(), args.end(), "--version") != args.end();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool takes_value = arg == "--wid" || arg == "--mode" || arg == "--pace";
    if (takes_value) {
      if (i + 1 >= args.size()) break;  // no value after it: ignored
      const std::string_view value = args[++i];
      if (arg == "--wid") {
        opts.wid = parse_wid(value);
      } else if (arg == "--mode") {
        opts.pace_ceil = value == "remote" ? kRemotePaceCeil : kGamePaceCeil;
      } else {
        opts.pace = words::is_true_word(value);
      }
    } else if (!arg.starts_with("--") && !opts.sdp_path) {
      opts.sdp_path = std::string(arg);
    }
  }
  return opts;
}

}  // namespace quillory_render::cli
