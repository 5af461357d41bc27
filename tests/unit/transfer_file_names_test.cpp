// File-name and relative-path rules, as tables of names and the expected answer.
#include "transfer/file_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelk::transfer::is_valid_file_name;
using zelk::transfer::is_valid_relative_path;

// Table-driven checks of two string validators, one for a single file name and one for a relative
// path. Each row holds an input, the expected verdict and a label; a loop passes the input to the
// validator and prints the label on a mismatch. Several rows sit just on either side of a limit,
// so a shifted bound fails a named row. Rows share no state, so their order is free.
struct name_case {
  std::string text;
  bool valid;
  const char* why;
};

// The result is piece.size() * times bytes long, which lets the tables hit a limit exactly; zero
// times gives an empty string.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Spelled as byte escapes so its length does not depend on the source encoding. The rows using it
// show that the limit counts bytes, not characters.
const std::string euro = "\xe2\x82\xac";  // U+20AC, three bytes

TEST(FileNames, FileNameTable) {
  // The NUL row passes an explicit length of 3, since a string built from the bare literal would
  // stop at the NUL. Literals such as "a\x1f" "b" are split because a hex escape takes in every
  // hex digit that follows, and b is one.
  const std::vector<name_case> cases = {
      {"", false, "empty"},
      {"a", true, "one byte"},
      {"report.pdf", true, "ordinary"},
      {repeat("a", 240), true, "240 bytes"},
      {repeat("a", 241), false, "241 bytes"},
      {repeat(euro, 80), true, "80 three-byte characters = 240 bytes"},
      {repeat(euro, 81), false, "81 three-byte characters = 243 bytes"},
      {repeat("a", 239) + "\xc3\xa9", false, "241 bytes ending in a two-byte character"},
      {".", false, "dot"},
      {"..", false, "dot dot"},
      {"...", false, "three dots: trailing dot"},
      {"name.", false, "trailing dot"},
      {"name ", false, "trailing space"},
      {".hidden", true, "leading dot, empty stem"},
      {"..hidden", true, "two leading dots, empty stem"},
      {" leading", true, "leading space"},
      {"name\xc2\xa0", true, "trailing no-break space is not a space byte"},
      {"a\tb", false, "tab"},
      {std::string("a\0b", 3), false, "NUL"},
      {"a\x1f" "b", false, "U+001F"},
      {"a\x7f" "b", false, "DEL"},
      {"a\xc2\x85" "b", false, "U+0085"},
      {"a\xc2\x9f" "b", false, "U+009F"},
      {"a\xc2\xa0" "b", true, "U+00A0 is no control"},
      {"a\\b", false, "backslash"},
      {"a/b", false, "slash"},
      {"a:b", false, "colon"},
      {"a*b", false, "asterisk"},
      {"a?b", false, "question mark"},
      {"a\"b", false, "double quote"},
      {"a<b", false, "less-than"},
      {"a>b", false, "greater-than"},
      {"a|b", false, "vertical bar"},
      {"con", false, "device name, lower case"},
      {"Con.txt", false, "device name with extension"},
      {"CON .log", false, "space before the dot is trimmed"},
      {"nul\xe3\x80\x80.txt", false, "U+3000 before the dot is trimmed"},
      {"aux\xe2\x80\x8a", false, "U+200A at the end is trimmed"},
      {"prn\xe2\x80\xaf.x", false, "U+202F trimmed"},
      {"com1", false, "COM1"},
      {"COM9.x", false, "COM9"},
      {"Lpt9.tar.gz", false, "stem is before the first dot"},
      {"LPT1", false, "LPT1"},
      {"COM0", true, "COM0 not reserved"},
      {"LPT0", true, "LPT0 not reserved"},
      {"COM10", true, "longer form"},
      {"CONSOLE", true, "longer form"},
      {"xCON", true, "prefix"},
      {" CON", true, "leading white space stays"},
      {"CON-1.txt", true, "not whole"},
      {"con\xe2\x80\x8b", true, "U+200B is not White_Space"},
      {"\xc3\xa9t\xc3\xa9.txt", true, "non-ASCII letters"},
      {"\xf0\x9f\x98\x80.png", true, "four-byte character"},
      {"a\xff" "b", false, "invalid byte"},
      {"a\xc3", false, "truncated sequence"},
      {"\xc0\xaf", false, "overlong slash"},
      {"\xed\xa0\x80", false, "surrogate"},
      {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(is_valid_file_name(c.text), c.valid) << c.why << ": \"" << c.text << "\"";
}

TEST(FileNames, RelativePathTable) {
  // The component-count rows are only 129 and 131 bytes long, so length cannot decide them. The
  // length rows hold 20 * 201 = 4020 bytes plus a last component of 75, 76 or 77, giving 4095,
  // 4096 and 4097 bytes in just 21 components.
  const std::vector<name_case> cases = {
      {"a/b/c.txt", true, "ordinary"},
      {"file.txt", true, "one component"},
      {"", false, "empty"},
      {"/a/b", false, "leading slash"},
      {"a/b/", false, "trailing slash"},
      {"a//b", false, "doubled slash"},
      {"a\\b", false, "backslash"},
      {"a/./b", false, "dot component"},
      {"../a", false, "dot-dot component"},
      {"a/..", false, "trailing dot-dot"},
      {".partial/x", false, "staging folder"},
      {"x/.PARTIAL", false, "staging folder, upper case"},
      {"x/.Partial/y", false, "staging folder, mixed case"},
      {".partial2/x", true, "longer name"},
      {"x/partial", true, "no dot"},
      {"a/con/b", false, "device name component"},
      {"a/b c /d", false, "component with trailing space"},
      {repeat("a/", 64) + "a", true, "65 components"},
      {repeat("a/", 65) + "a", false, "66 components"},
      {repeat(repeat("a", 200) + "/", 20) + repeat("a", 75), true, "4095 bytes"},
      {repeat(repeat("a", 200) + "/", 20) + repeat("a", 76), true, "4096 bytes"},
      {repeat(repeat("a", 200) + "/", 20) + repeat("a", 77), false, "4097 bytes of valid components"},
  };
  // Prints the size instead of the text, as the longest inputs run to about 4 KB.
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_relative_path(c.text), c.valid) << c.why << " (" << c.text.size() << " bytes)";
}

}  // namespace
