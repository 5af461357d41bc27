// The embedded page files: exact-path lookup, unpacking to the recorded sizes, content types.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

using namespace zelk::shell;

namespace {

// Pins the three properties a lookup in this table relies on: order, rooted paths and a recorded
// size equal to the unpacked length.
TEST(ShellAssets, TableIsSortedAndEveryBodyUnpacksToItsSize) {
  auto table = page_assets();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) {
      // The comparison is strict and bytewise, so a duplicate path fails here just as a misplaced
      // one does.
      EXPECT_LT(std::string_view(table[i - 1].path), std::string_view(table[i].path));
    }
    EXPECT_EQ(table[i].path[0], '/') << table[i].path;
    auto body = unpack_asset(table[i]);
    ASSERT_TRUE(body) << table[i].path;
    EXPECT_EQ(body->size(), table[i].size) << table[i].path;
    // Compares addresses, not contents: the lookup must hand back the table's own entry.
    EXPECT_EQ(find_asset(table, table[i].path), &table[i]);
  }
}

TEST(ShellAssets, StartPageMatchesTheSourceFileByteForByte) {
  // The pointer is used after the value returned by page_assets() is gone, so the records must
  // live in storage that outlasts that call.
  const asset_record* index = find_asset(page_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/ui/index.html", std::ios::binary);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(unpack_asset(*index), source);
}

TEST(ShellAssets, LookupIsExact) {
  auto table = page_assets();
  // Most of these are one slip away from "/index.html": no leading slash, a cut-off name, a
  // trailing space or slash, upper case, a doubled slash. "/" does not fall back to the start
  // page, and ".." is not resolved.
  for (const char* path : {"index.html", "/index.htm", "/index.html ", "/INDEX.HTML", "//index.html",
                           "/index.html/", "/BRIDGE.md", "/", "", "/../ui/index.html"}) {
    EXPECT_EQ(find_asset(table, path), nullptr) << path;
  }
}

TEST(ShellAssets, NotesAreNotEmbedded) {
  for (const auto& a : page_assets()) EXPECT_FALSE(std::string_view(a.path).ends_with(".md")) << a.path;
}

TEST(ShellAssets, ACorruptBodyGivesNothing) {
  const asset_record* index = find_asset(page_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  // Works on a copy that shares the packed bytes, so only the claimed size is wrong and the real
  // table stays intact.
  asset_record wrong_size = *index;
  wrong_size.size += 1;
  EXPECT_FALSE(unpack_asset(wrong_size));
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  asset_record corrupt{"/x", junk, sizeof junk, 10};
  EXPECT_FALSE(unpack_asset(corrupt));
}

// A missing path and a body that fails to unpack both come back as an empty string, so callers
// check the size before indexing into the result.
std::string unpacked(std::string_view path) {
  const asset_record* record = find_asset(page_assets(), path);
  if (!record) return {};
  return unpack_asset(*record).value_or(std::string());
}

// Needs at + 4 <= bytes.size(), as the index is unchecked. The cast stops bytes above 0x7f from
// sign-extending. The bytes 00 00 04 00 give 0, 0, 4, then 4 << 8 = 1024.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The root element's width and height attributes of an SVG file.
std::pair<std::string, std::string> svg_size(const std::string& svg) {
  // The leading space in the search text keeps "width" from matching inside "stroke-width".
  auto attribute = [&](std::string_view name) {
    auto root = svg.find("<svg");
    auto end = svg.find('>', root);
    auto at = svg.find(" " + std::string(name) + "=\"", root);
    // A match beyond the root tag's '>' belongs to a later element, so it counts as absent.
    if (root == std::string::npos || at == std::string::npos || at > end) return std::string();
    // Skips the space, the name, '=' and the opening quote: 8 characters for "width".
    at += name.size() + 3;
    return svg.substr(at, svg.find('"', at) - at);
  };
  return {attribute("width"), attribute("height")};
}

TEST(ShellAssets, TheIconIsA1024SquareRgbPng) {
  std::string png = unpacked(app_icon_asset);
  // 33 bytes hold the 8-byte signature and the whole 25-byte IHDR chunk, which covers the offsets
  // read below.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");  // the first chunk
  // Width follows the signature, chunk length and chunk type (8 + 4 + 4 = 16); height comes 4
  // bytes later.
  EXPECT_EQ(big_endian(png, 16), 1024u);
  EXPECT_EQ(big_endian(png, 20), 1024u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 2) << "colour type RGB";
  // The desktop's copy is drawn the same way, smaller.
  std::ifstream desktop(std::string(ZELK_SOURCE_DIR) + "/data/icons/com.corvantix.transfer.png", std::ios::binary);
  std::string small((std::istreambuf_iterator<char>(desktop)), std::istreambuf_iterator<char>());
  ASSERT_GE(small.size(), 33u);
  EXPECT_EQ(big_endian(small, 16), 256u);
  EXPECT_EQ(small[25], 2);
}

TEST(ShellAssets, FilesThePageDoesNotReferToAreEmbeddedToo) {
  EXPECT_EQ(svg_size(unpacked("/assets/javascript.svg")), std::make_pair(std::string("32"), std::string("32")));
  std::string logo = unpacked("/assets/zelk-shell.svg");
  EXPECT_NE(logo.find("<svg"), std::string::npos);
  EXPECT_FALSE(svg_size(logo).first.empty());
  std::string style = unpacked("/style.css");
  EXPECT_NE(style.find("#peer-pin"), std::string::npos);
  std::string index = unpacked("/index.html");
  for (const char* unreferenced : {"style.css\"", "corvantix-icon.png", "javascript.svg", "zelk-shell.svg"})
    EXPECT_EQ(index.find(unreferenced), std::string::npos) << unreferenced;
}

TEST(ShellAssets, ContentTypesLetThePageWork) {
  struct row {
    const char* path;
    const char* type;
  };
  // The type comes from the path text alone. The extension is matched without regard to case
  // (".JPG"), a dot in a folder name does not count ("/dir.js/noext"), and an unknown or absent
  // extension gives the generic binary type.
  for (auto [path, type] : {row{"/index.html", "text/html; charset=utf-8"},
                            row{"/main.js", "text/javascript; charset=utf-8"},
                            row{"/vendor/qrcode.js", "text/javascript; charset=utf-8"},
                            row{"/styles.css", "text/css; charset=utf-8"},
                            row{"/assets/logo.JPG", "image/jpeg"},
                            row{"/assets/icon.png", "image/png"},
                            row{"/assets/a.svg", "image/svg+xml"},
                            row{"/noext", "application/octet-stream"},
                            row{"/dir.js/noext", "application/octet-stream"},
                            row{"/a.bin", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(path), type) << path;
  }
}

}  // namespace
