// Where downloads go: the XDG user-dirs setting under a temporary home, and the fallbacks.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

// Saves and restores one environment variable.
class scoped_env {
 public:
  // The pointer is kept, not the text, so the name has to outlive the object; string literals do.
  // saved_ stays empty if the variable was not set, which is different from set to an empty
  // string.
  explicit scoped_env(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~scoped_env() {
    // An unset variable is removed again instead of being left behind as an empty one.
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  void set(const std::string& value) { setenv(name_, value.c_str(), 1); }
  void unset() { unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class DownloadsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zelk-downloads-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    home_env_.set(home_.string());
    // A value from the environment running the tests would otherwise take precedence over the
    // temporary home.
    config_env_.unset();
  }
  void TearDown() override { fs::remove_all(home_); }

  // Opening the stream truncates, so each call replaces the previous setting. The temporary stream
  // closes at the end of its statement, so the text is in the file before downloads_dir() reads
  // it.
  void write_dirs(const fs::path& config, const std::string& text) {
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << text;
  }

  fs::path home_;
  // Both guards are built with the fixture, before SetUp changes anything, and restore the old
  // values when it is destroyed, after TearDown.
  scoped_env home_env_{"HOME"};
  scoped_env config_env_{"XDG_CONFIG_HOME"};
};

TEST_F(DownloadsDir, WithoutUserDirsItIsDownloadsInHome) {
  EXPECT_EQ(zelk::platform::downloads_dir(), home_ / "Downloads");
}

TEST_F(DownloadsDir, ReadsTheSettingFromTheConfigFolderInHome) {
  write_dirs(home_ / ".config",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/Incoming files\"\n"
             "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(zelk::platform::downloads_dir(), home_ / "Incoming files");
}

TEST_F(DownloadsDir, TableOfSettingLines) {
  struct row {
    std::string line;
    fs::path want;  // relative: under the temporary home
  };
  const row rows[] = {
      {"XDG_DOWNLOAD_DIR=\"/srv/shared/dl\"\n", "/srv/shared/dl"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/a\\\"b\"\n", "a\"b"},            // escaped quote
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", ""},                           // the home folder itself
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", ""},
      {"XDG_DOWNLOAD_DIR=\"Downloads2\"\n", "Downloads"},              // relative: invalid, fallback
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", "Downloads"},             // not the $HOME variable
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", "Downloads"},
      {"#XDG_DOWNLOAD_DIR=\"/commented\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", "second"},  // last one wins
  };
  for (const row& r : rows) {
    write_dirs(home_ / ".config", r.line);
    // An empty want is compared with home_ itself: home_ / "" would end in a separator, and such a
    // path is not equal to the one without it.
    const fs::path want = r.want.is_absolute() ? r.want : (r.want.empty() ? home_ : home_ / r.want);
    EXPECT_EQ(zelk::platform::downloads_dir(), want) << r.line;
  }
}

TEST_F(DownloadsDir, XdgConfigHomeTakesPrecedenceWhenAbsolute) {
  // Both files exist and name different folders, so the result shows which of them was read.
  write_dirs(home_ / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/from-dot-config\"\n");
  write_dirs(home_ / "elsewhere", "XDG_DOWNLOAD_DIR=\"$HOME/from-elsewhere\"\n");
  config_env_.set((home_ / "elsewhere").string());
  EXPECT_EQ(zelk::platform::downloads_dir(), home_ / "from-elsewhere");
  config_env_.set("relative/config");  // not absolute: ignored
  EXPECT_EQ(zelk::platform::downloads_dir(), home_ / "from-dot-config");
}

}  // namespace
