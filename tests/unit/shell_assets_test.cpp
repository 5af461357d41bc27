// The embedded page files: exact-path lookup, unpacking to the recorded sizes, content types.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace zelk::shell;

namespace {

TEST(ShellAssets, TableIsSortedAndEveryBodyUnpacksToItsSize) {
  auto table = page_assets();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) {
      EXPECT_LT(std::string_view(table[i - 1].path), std::string_view(table[i].path));
    }
    EXPECT_EQ(table[i].path[0], '/') << table[i].path;
    auto body = unpack_asset(table[i]);
    ASSERT_TRUE(body) << table[i].path;
    EXPECT_EQ(body->size(), table[i].size) << table[i].path;
    EXPECT_EQ(find_asset(table, table[i].path), &table[i]);
  }
}

TEST(ShellAssets, StartPageMatchesTheSourceFileByteForByte) {
  const asset_record* index = find_asset(page_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/ui/index.html", std::ios::binary);
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(unpack_asset(*index), source);
}

TEST(ShellAssets, LookupIsExact) {
  auto table = page_assets();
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
  asset_record wrong_size = *index;
  wrong_size.size += 1;
  EXPECT_FALSE(unpack_asset(wrong_size));
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  asset_record corrupt{"/x", junk, sizeof junk, 10};
  EXPECT_FALSE(unpack_asset(corrupt));
}

TEST(ShellAssets, IconIsAPng) {
  const asset_record* icon = find_asset(icon_assets(), "/icon.png");
  ASSERT_NE(icon, nullptr);
  auto png = unpack_asset(*icon);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(ShellAssets, ContentTypesLetThePageWork) {
  struct row {
    const char* path;
    const char* type;
  };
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
