// The display-free shell facilities through their command keys: paths, known folders, app facts, events,
// images, resources, and the refusals for objects the program never creates.
#include "shell/core_facilities.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

using namespace zelk;
using namespace zelk::shell;

namespace {

// Nothing has to exist at this path. Its folder, /opt/zelk/bin, is what the external-binary and
// "Resource" rows expect to see in their answers.
constexpr const char* executable = "/opt/zelk/bin/zelk-transfer";

// Empty args leave call.args at its default, which is a different case from "{}", an object
// without keys. Any other text must be valid JSON, because the parse result is unwrapped
// unchecked.
command_call make_call(std::string key, std::string_view args) {
  command_call call;
  call.name = std::move(key);
  if (!args.empty()) {
    auto parsed = json::parse(args);
    call.args = parsed.value();
  }
  return call;
}

// One command and its expected outcome. The answer is compared as exact JSON text, so a string
// answer carries its own quotes and key order matters.
struct row {
  const char* key;
  const char* args;
  const char* answer;  // the JSON answer, or nullptr for an error
  // Searched for within the error text; the empty default is found in any text, so it would accept
  // whatever error comes back.
  const char* error_contains = "";
};

// GoogleTest builds a new fixture for each test, so the recorded events and the facilities object
// never carry over from one test to the next.
class CoreFacilities : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name arrives as a view, so it is copied into a string before being stored; the record is
    // read only after the commands have finished.
    events.set_sink([this](std::string_view name, const std::string& payload) {
      emitted.emplace_back(std::string(name), payload);
    });
  }

  // The call has two layers: the outer one is empty when no facility handles the key, the inner
  // one holds an answer or an error. An unhandled key is recorded as a test failure and turned
  // into an ordinary error, so the caller always has a result to inspect.
  result<std::string> run(const char* key, const char* args) {
    auto answer = facilities.call(key, make_call(key, args));
    EXPECT_TRUE(answer.has_value()) << key << " was not handled";
    return answer ? std::move(*answer) : result<std::string>(fail("unhandled"));
  }

  // Rows run in order against the same facilities object, so a later row can depend on what an
  // earlier one did. A failed ASSERT returns from this function only: the remaining rows are
  // skipped, but the calling test goes on.
  void check(const std::vector<row>& rows) {
    for (const auto& r : rows) {
      auto got = run(r.key, r.args);
      if (r.answer) {
        ASSERT_TRUE(got) << r.key << " " << r.args << ": " << got.error_text();
        EXPECT_EQ(*got, r.answer) << r.key << " " << r.args;
      } else {
        ASSERT_FALSE(got) << r.key << " " << r.args << " answered " << *got;
        EXPECT_NE(got.error_text().find(r.error_contains), std::string::npos)
            << r.key << " " << r.args << ": " << got.error_text();
      }
    }
  }

  // Must stay declared before facilities, which is constructed with it; members are initialised in
  // declaration order and destroyed in reverse.
  runtime::event_hub events;
  std::vector<std::pair<std::string, std::string>> emitted;
  core_facilities facilities{events, executable};
};

// Join treats each argument as a piece of one path, so "/a" and "/b" give "/a/b", while resolve
// restarts at each absolute argument: "/srv", "x", "/etc", "y/../z" ends as "/etc/z". Normalising
// drops "." and doubled slashes and lets ".." cancel the part before it, so "a/", "./b", "../c"
// becomes "a/c". A ".." at the root vanishes, whereas one that climbs out of a relative path is
// kept, and an empty result is written ".".
TEST_F(CoreFacilities, PathArithmetic) {
  // Watch the edges of the name commands. A trailing slash is ignored, so "a/b/" has the parent
  // "a". Removing the suffix never empties a name: ".gz" without ".gz" stays ".gz". A name ending
  // in a dot has an empty extension, but a dot file such as ".bashrc" has none, which is an error,
  // and the dot in "/a.d/README" belongs to the folder.
  check({
      {"plugin:path|join", R"({"paths":["/a","b","c.txt"]})", R"("/a/b/c.txt")"},
      {"plugin:path|join", R"({"paths":["a/","./b","../c"]})", R"("a/c")"},
      {"plugin:path|join", R"({"paths":["/a","/b"]})", R"("/a/b")"},
      {"plugin:path|join", R"({"paths":["",""]})", R"(".")"},
      {"plugin:path|join", R"({"paths":["..","..","x"]})", R"("../../x")"},
      {"plugin:path|join", R"({"paths":"a"})", nullptr, "invalid args `paths` for command `plugin:path|join`"},
      {"plugin:path|join", "{}", nullptr, "missing required key paths"},
      {"plugin:path|normalize", R"({"path":"/a//b/./c/../d/"})", R"("/a/b/d")"},
      {"plugin:path|normalize", R"({"path":"/../.."})", R"("/")"},
      {"plugin:path|normalize", R"({"path":"a/../.."})", R"("..")"},
      {"plugin:path|normalize", R"({"path":""})", R"(".")"},
      {"plugin:path|resolve", R"({"paths":["/srv","x","/etc","y/../z"]})", R"("/etc/z")"},
      {"plugin:path|basename", R"({"path":"/home/ada/report.tar.gz"})", R"("report.tar.gz")"},
      {"plugin:path|basename", R"({"path":"/home/ada/report.tar.gz","ext":".gz"})", R"("report.tar")"},
      {"plugin:path|basename", R"({"path":"/home/ada/"})", R"("ada")"},
      {"plugin:path|basename", R"({"path":"/x/.gz","ext":".gz"})", R"(".gz")"},
      {"plugin:path|basename", R"({"path":"/"})", nullptr,
       "Command plugin:path|basename: the path \"/\" has no file name"},
      {"plugin:path|basename", R"({"path":"a/.."})", nullptr, "has no file name"},
      {"plugin:path|dirname", R"({"path":"/home/ada/report.txt"})", R"("/home/ada")"},
      {"plugin:path|dirname", R"({"path":"/home"})", R"("/")"},
      {"plugin:path|dirname", R"({"path":"report.txt"})", R"(".")"},
      {"plugin:path|dirname", R"({"path":"a/b/"})", R"("a")"},
      {"plugin:path|dirname", R"({"path":"/"})", nullptr, "has no parent folder"},
      {"plugin:path|extname", R"({"path":"/a/report.tar.gz"})", R"("gz")"},
      {"plugin:path|extname", R"({"path":"/a/file."})", R"("")"},
      {"plugin:path|extname", R"({"path":"/a/.bashrc"})", nullptr, "has no extension"},
      {"plugin:path|extname", R"({"path":"/a.d/README"})", nullptr, "has no extension"},
      {"plugin:path|is_absolute", R"({"path":"/a"})", "true"},
      {"plugin:path|is_absolute", R"({"path":"a/b"})", "false"},
      {"plugin:path|is_absolute", R"({"path":""})", "false"},
      {"plugin:path|is_absolute", R"({"path":5})", nullptr,
       "invalid args `path` for command `plugin:path|is_absolute`"},
      {"plugin:path|resolve_external_bin", R"({"path":"binaries/helper"})", R"("/opt/zelk/bin/helper")"},
      {"plugin:path|resolve_external_bin", R"({"path":"/"})", nullptr, "has no file name"},
  });
}

TEST_F(CoreFacilities, ResolveStartsFromTheWorkingFolder) {
  auto got = run("plugin:path|resolve", R"({"paths":["x","./y"]})");
  ASSERT_TRUE(got);
  // The expected text is built at run time, since the working folder depends on where the tests
  // are started.
  EXPECT_EQ(*got, json::quote((std::filesystem::current_path() / "x/y").string()));
}

// The known folders read HOME and the XDG variables; each test starts from a home of its own.
class KnownFolders : public CoreFacilities {
 protected:
  void SetUp() override {
    // The override replaces the base version, so without this call no sink would be set and
    // emitted would stay empty.
    CoreFacilities::SetUp();
    // mkdtemp writes the final name into its argument, hence a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/zelk-folders-XXXXXX";
    home = mkdtemp(tmpl);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                             "XDG_BIN_HOME", "TMPDIR", "APPIMAGE"}) {
      const char* v = getenv(name);
      // nullopt records a variable that was not set, as opposed to one set to an empty string. The
      // value is copied before unsetenv, which may invalidate the pointer from getenv.
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    // Has to follow the loop, which clears HOME along with the others.
    setenv("HOME", home.c_str(), 1);
  }
  // The environment belongs to the whole process, so each variable goes back to its earlier value,
  // or to being unset; otherwise later tests would see this test's folders.
  void TearDown() override {
    for (const auto& [name, v] : saved) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::filesystem::remove_all(home);
  }

  struct folder_row {
    // Pasted unquoted into the arguments, so a row can hold a quoted name, a bare number, or a
    // name followed by further keys.
    std::string directory;  // JSON
    std::string path;
  };
  void check_folders(const std::vector<folder_row>& rows) {
    for (const auto& [directory, path] : rows) {
      // The text 7 becomes {"directory":7}, and "Download" with its quotes becomes
      // {"directory":"Download"}.
      std::string args = R"({"directory":)" + directory + "}";
      auto got = run("plugin:path|resolve_directory", args.c_str());
      ASSERT_TRUE(got) << directory << ": " << got.error_text();
      EXPECT_EQ(*got, json::quote(path)) << directory;
    }
  }

  std::string home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// With the variables cleared and a new, empty home there is no user-dirs.dirs to read, so these
// are the built-in defaults. A folder can be asked for by name or by number (7 and "Download"
// agree), and "home" works in lower case too. The App folders add the program's identifier to
// their base folder, and AppLog adds "logs" after that.
TEST_F(KnownFolders, DefaultsUnderHome) {
  const std::string id = "com.corvantix.transfer";
  check_folders({
      {R"("Download")", home + "/Downloads"},
      {"7", home + "/Downloads"},
      {R"("Document")", home + "/Documents"},
      {R"("Picture")", home + "/Pictures"},
      {R"("Audio")", home + "/Music"},
      {R"("Video")", home + "/Videos"},
      {R"("Public")", home + "/Public"},
      {R"("Template")", home + "/Templates"},
      {R"("Desktop")", home + "/Desktop"},
      {"18", home + "/Desktop"},
      {R"("Home")", home},
      {"21", home},
      {R"("home")", home},
      {R"("Config")", home + "/.config"},
      {R"("Data")", home + "/.local/share"},
      {R"("LocalData")", home + "/.local/share"},
      {R"("Cache")", home + "/.cache"},
      {R"("AppConfig")", home + "/.config/" + id},
      {R"("AppData")", home + "/.local/share/" + id},
      {R"("AppLocalData")", home + "/.local/share/" + id},
      {R"("AppCache")", home + "/.cache/" + id},
      {R"("AppLog")", home + "/.local/share/" + id + "/logs"},
      {R"("Font")", home + "/.local/share/fonts"},
      {R"("Executable")", home + "/.local/bin"},
      {R"("Temp")", "/tmp"},
      {R"("Resource")", "/opt/zelk/bin"},
  });
}

TEST_F(KnownFolders, XdgSettingsWin) {
  // The folder must exist before the stream below can create user-dirs.dirs in it.
  std::filesystem::create_directories(home + "/cfg");
  setenv("XDG_CONFIG_HOME", (home + "/cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  // A relative value is disregarded, which is why Cache is still expected at home + "/.cache".
  setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  setenv("TMPDIR", "/var/tmp", 1);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the first lookup. It sits under XDG_CONFIG_HOME, not ~/.config, and $HOME in it is
  // expanded. It has no entry for videos, so that folder keeps its default.
  std::ofstream(home + "/cfg/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n"
                                                 "XDG_PICTURES_DIR=\"/media/photos\"\n"
                                                 "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  check_folders({
      {R"("Download")", home + "/Incoming"},
      {R"("Picture")", "/media/photos"},
      {R"("Document")", home + "/Papers"},
      {R"("Video")", home + "/Videos"},
      {R"("Config")", home + "/cfg"},
      {R"("AppConfig")", home + "/cfg/com.corvantix.transfer"},
      {R"("Data")", "/srv/data"},
      {R"("Cache")", home + "/.cache"},
      {R"("Runtime")", "/run/user/1000"},
      {R"("Temp")", "/var/tmp"},
  });
}

TEST_F(KnownFolders, SubPathsUnknownNamesAndMissingFolders) {
  // The row's text ends the folder name and adds a "path" key to the same object. The sub-path is
  // appended and normalised, which removes the "./", and the space is kept.
  check_folders({{R"("Download","path":"ZELK Transfer/./a.txt")", home + "/Downloads/ZELK Transfer/a.txt"}});
  // An absolute sub-path is refused, so it cannot replace the folder it is meant to extend. A near
  // miss such as "Downloads" is not corrected, numbers just outside the list (0 and 24) are
  // errors, and true is not taken as the number 1.
  check({
      {"plugin:path|resolve_directory", R"({"directory":"Download","path":"/etc"})", nullptr,
       "invalid args `path` for command `plugin:path|resolve_directory`: the path must be relative"},
      {"plugin:path|resolve_directory", R"({"directory":"Downloads"})", nullptr,
       "invalid args `directory` for command `plugin:path|resolve_directory`: unknown folder \"Downloads\"; known "
       "folders are Audio, Cache,"},
      {"plugin:path|resolve_directory", R"({"directory":0})", nullptr, "unknown folder 0"},
      {"plugin:path|resolve_directory", R"({"directory":24})", nullptr, "unknown folder 24"},
      {"plugin:path|resolve_directory", R"({"directory":true})", nullptr, "unknown folder true"},
      {"plugin:path|resolve_directory", "{}", nullptr, "missing required key directory"},
      // No XDG_RUNTIME_DIR: the folder does not exist rather than being guessed.
      {"plugin:path|resolve_directory", R"({"directory":"Runtime"})", nullptr, "this system has no Runtime folder"},
  });
}

TEST_F(KnownFolders, EveryNumberNamesItsFolder) {
  // Adding or removing a known folder means changing this count as well.
  ASSERT_EQ(known_folders().size(), 23u);
  for (const auto& f : known_folders()) {
    // SetUp cleared XDG_RUNTIME_DIR, so this folder cannot be resolved here and the assertion
    // below would fail.
    if (f.name == "Runtime") continue;
    // Calls the resolver directly, without a command around it; "id" stands in the place of the
    // application identifier.
    auto by_name = resolve_known_folder(json::value::from_string(std::string(f.name)), "id", executable);
    auto by_number = resolve_known_folder(json::value::from_u64(f.number), "id", executable);
    ASSERT_TRUE(by_name && by_number) << f.name;
    EXPECT_EQ(*by_name, *by_number) << f.name;
    EXPECT_TRUE(by_name->starts_with('/')) << f.name << " " << *by_name;
  }
}

// Uses the KnownFolders fixture because the bundle type depends on APPIMAGE, which that SetUp
// clears and TearDown restores. Listener registration is accepted with a plain null answer, but
// the event key is still required.
TEST_F(KnownFolders, ApplicationFacts) {
  check({
      {"plugin:app|name", "", R"("ZELK Transfer")"},
      {"plugin:app|version", "", R"("1.5.0")"},
      {"plugin:app|shell_version", "", R"("1.5.0")"},
      {"plugin:app|identifier", "", R"("com.corvantix.transfer")"},
      {"plugin:app|supports_multiple_windows", "", "true"},
      {"plugin:app|register_listener", R"({"event":"back-button","handler":3})", "null"},
      {"plugin:app|remove_listener", R"({"event":"back-button","id":3})", "null"},
      {"plugin:app|register_listener", "{}", nullptr, "missing required key event"},
  });
  // Not from a package on the build machine, unless dpkg knows the program.
  auto type = run("plugin:app|bundle_type", "");
  ASSERT_TRUE(type);
  // The expectation follows the machine: "deb" when dpkg has a file list for the program,
  // otherwise null.
  EXPECT_EQ(*type, std::filesystem::exists("/var/lib/dpkg/info/zelk-transfer.list") ? R"("deb")" : "null");
  setenv("APPIMAGE", "/home/ada/zelk.AppImage", 1);
  // With APPIMAGE set the answer is "appimage", even where dpkg also knows the program.
  EXPECT_EQ(*run("plugin:app|bundle_type", ""), R"("appimage")");
}

// Targets of kind Any, the window labelled "main" and the bare string "main" are delivered. An
// event for "settings" still answers null, so the sender gets no sign that nobody received it.
// Names with a space and empty names are refused.
TEST_F(CoreFacilities, EventsReachTheWindowOnlyWhenAddressedToIt) {
  check({
      {"plugin:event|emit", R"({"event":"zelk-x","payload":{"a":[1,"two"]}})", "null"},
      {"plugin:event|emit", R"({"event":"no-payload"})", "null"},
      {"plugin:event|emit_to", R"({"target":{"kind":"Any"},"event":"to-any","payload":1})", "null"},
      {"plugin:event|emit_to", R"({"target":{"kind":"WebviewWindow","label":"main"},"event":"to-main","payload":2})",
       "null"},
      {"plugin:event|emit_to", R"({"target":"main","event":"to-label","payload":3})", "null"},
      {"plugin:event|emit_to", R"({"target":{"kind":"Window","label":"settings"},"event":"to-other","payload":4})",
       "null"},
      {"plugin:event|emit_to", R"({"target":"settings","event":"to-other-label"})", "null"},
      {"plugin:event|emit_to", R"({"event":"no-target"})", nullptr, "missing required key target"},
      {"plugin:event|emit", R"({"event":"bad name"})", nullptr, "event names hold only"},
      {"plugin:event|emit", R"({"event":""})", nullptr, "event names hold only"},
      {"plugin:event|emit", R"({"payload":1})", nullptr, "missing required key event"},
      {"plugin:event|unlisten", R"({"event":"zelk-x","eventId":1})", "null"},
  });
  // Seven emits succeed but five are expected, as the two addressed to "settings" are dropped.
  // Comparing the whole list also checks the order, and that refused calls delivered nothing. An
  // absent payload arrives as the JSON text null.
  std::vector<std::pair<std::string, std::string>> expected{
      {"zelk-x", R"({"a":[1,"two"]})"}, {"no-payload", "null"}, {"to-any", "1"}, {"to-main", "2"}, {"to-label", "3"}};
  EXPECT_EQ(emitted, expected);
}

// The target may be left out, and two listeners on one event still get ids of their own. Listening
// refuses a name with a space, as emitting does.
TEST_F(CoreFacilities, ListenAnswersDistinctIds) {
  auto a = run("plugin:event|listen", R"({"event":"zelk-x","target":{"kind":"Any"},"handler":1})");
  auto b = run("plugin:event|listen", R"({"event":"zelk-x","handler":2})");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(run("plugin:event|listen", R"({"event":"a b"})"));
}

TEST_F(CoreFacilities, ImagesFromPixelsAndTheirLifetime) {
  // Four bytes per pixel: 2 x 1 x 4 = 8 values.
  auto rid = run("plugin:image|new", R"({"rgba":[255,0,0,255, 0,255,0,128],"width":2,"height":1})");
  ASSERT_TRUE(rid) << rid.error_text();
  // The answer is the id as JSON text, so it can be pasted straight into the next arguments. The
  // string must stay alive while check runs, because rows hold bare pointers.
  std::string size_args = R"({"rid":)" + *rid + "}";
  // A typed array as the page's JSON writes it, keys in any order.
  auto typed = run("plugin:image|new", R"({"rgba":{"1":2,"0":1,"2":3,"3":4},"width":1,"height":1})");
  ASSERT_TRUE(typed) << typed.error_text();
  std::string typed_args = R"({"rid":)" + *typed + "}";
  // The order of the rows matters. Size and pixels are read while the image exists, then close
  // releases its id, after which both a size request and a second close must fail. Pixel data is
  // refused when its length does not match the dimensions, when a value exceeds 255, or when the
  // keys of a typed array leave a gap, as 0 and 5 do.
  check({
      {"plugin:image|size", size_args.c_str(), R"({"width":2,"height":1})"},
      {"plugin:image|rgba", size_args.c_str(), "[255,0,0,255,0,255,0,128]"},
      {"plugin:image|rgba", typed_args.c_str(), "[1,2,3,4]"},
      {"plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})", nullptr,
       "expected 4 bytes (width x height x 4), got 3"},
      {"plugin:image|new", R"({"rgba":[256,0,0,0],"width":1,"height":1})", nullptr, "invalid args `rgba`"},
      {"plugin:image|new", R"({"rgba":{"0":1,"5":2},"width":1,"height":1})", nullptr, "invalid args `rgba`"},
      {"plugin:image|size", R"({"rid":999})", nullptr, "Command plugin:image|size: this program has no image 999"},
      {"plugin:image|rgba", "{}", nullptr, "missing required key rid"},
      {"plugin:resources|close", size_args.c_str(), "null"},
      {"plugin:image|size", size_args.c_str(), nullptr, "this program has no image"},
      {"plugin:resources|close", size_args.c_str(), nullptr,
       "Command plugin:resources|close: this program holds no resource"},
  });
  // Calls the facilities directly because run would report an unhandled key as a failure, and here
  // the empty outer result is the expected one.
  EXPECT_FALSE(facilities.call("plugin:image|from_bytes", make_call("plugin:image|from_bytes", "{}")))
      << "decoding is the window's";
}

// Menu and tray keys get a refusal that names the command, whatever the arguments, instead of
// being left unhandled. The two listing commands do answer, with the single window "main".
TEST_F(CoreFacilities, ObjectsTheProgramNeverCreates) {
  check({
      {"plugin:menu|new", "", nullptr, "Command plugin:menu|new: this program has no menus"},
      {"plugin:menu|popup", R"({"rid":1})", nullptr, "Command plugin:menu|popup: this program has no menus"},
      {"plugin:tray|new", "{}", nullptr, "Command plugin:tray|new: this program has no tray icons"},
      {"plugin:tray|get_by_id", R"({"id":"x"})", nullptr,
       "Command plugin:tray|get_by_id: this program has no tray icons"},
      {"plugin:window|activity_name", "", nullptr, "no Android activity"},
      {"plugin:window|scene_identifier", "", nullptr, "no iOS scene"},
      {"plugin:window|get_all_windows", "", R"(["main"])"},
      {"plugin:webview|get_all_webviews", "", R"([{"windowLabel":"main","label":"main"}])"},
  });
}

TEST(ShellArguments, PathsAsAListOrOne) {
  struct arg_row {
    const char* args;
    std::vector<std::string> paths;
    // Null marks a row that must succeed, the reverse of the row type above, where a null answer
    // marks an error.
    const char* error_contains;
  };
  // A single "path" comes back as a list of one. An empty list is an error, so a caller that gets
  // a result has at least one path to work on. A plain string under "paths" is not accepted as a
  // list, and when both keys are absent the message names "paths".
  for (const auto& [args, paths, error_contains] : std::vector<arg_row>{
           {R"({"paths":["/a","/b"]})", {"/a", "/b"}, nullptr},
           {R"({"path":"/a"})", {"/a"}, nullptr},
           {R"({"paths":[]})", {}, "no path given"},
           {R"({"path":3})", {}, "invalid args `path`"},
           {R"({"paths":"/a"})", {}, "invalid args `paths`"},
           {"{}", {}, "missing required key paths"},
       }) {
    auto got = paths_arg(make_call("plugin:opener|reveal_item_in_dir", args));
    if (!error_contains) {
      ASSERT_TRUE(got) << args << ": " << got.error_text();
      EXPECT_EQ(*got, paths) << args;
    } else {
      ASSERT_FALSE(got) << args;
      EXPECT_NE(got.error_text().find(error_contains), std::string::npos) << got.error_text();
    }
  }
}

// The outer star unwraps the result, leaving an optional text. A null value, an absent key and a
// call without arguments all mean "not given" and are no error; a value of another type, such as
// 1, fails the outer result.
TEST(ShellArguments, OptionalText) {
  EXPECT_EQ(*optional_text_arg(make_call("k", R"({"title":null})"), "title"), std::nullopt);
  EXPECT_EQ(*optional_text_arg(make_call("k", "{}"), "title"), std::nullopt);
  EXPECT_EQ(*optional_text_arg(make_call("k", ""), "title"), std::nullopt);
  EXPECT_EQ(*optional_text_arg(make_call("k", R"({"title":"Save"})"), "title"), std::optional<std::string>("Save"));
  EXPECT_FALSE(optional_text_arg(make_call("k", R"({"title":1})"), "title"));
}

}  // namespace
