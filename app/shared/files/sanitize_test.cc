#include "app/shared/files/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillory::files {
namespace {

TEST(SanitizeFilename, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\docs\\a.txt", "a.txt"},
      {"a/b\\c", "c"},
      {"dir\\sub/x.txt", "x.txt"},
      {" .. ", "file"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {"dir/", "file"},
      {"\u3000 name \n", "name"},
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"a\u2066b\u2067c\u2068d\u2069e", "abcde"},
      {"\u200Eleft\u200F\u061C", "left"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"tab\there\x1f", "tabhere"},
      {"del\x7f kept", "del\x7f kept"},
      {"\u0085next line kept", "next line kept"},  // U+0085 is white space at the start
      {"mid\u0085dle", "mid\u0085dle"},           // a control above U+001F inside stays
      {"..\u200E", "file"},                        // only a dot-dot left once the mark goes
      {".bashrc", ".bashrc"},
      {std::string("bad\xff\xfe.bin"), std::string("bad\xff\xfe.bin")},
      // A control between bytes that are not UTF-8 does not join them into one.
      {std::string("a\xe2\u202E\x80\x8f.exe"), "a.exe"},
      {std::string("a\xe2\xe2\u202E\x80\x8f\x80\x8f.exe"), "a.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_filename(c.in), c.out);
  }
}

}  // namespace
}  // namespace quillory::files
