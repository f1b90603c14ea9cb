#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "env.hpp"
#include "support/test_env.hpp"
#include "utils.hpp"

namespace {

namespace fs = std::filesystem;
using utils::Json;
using testsupport::mode_of;
using testsupport::read;
using testsupport::ScopedEnv;
using testsupport::write;

// Changes the working directory for the scope of a test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class UtilsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvan-utils-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    utils::testing::set_sync_function(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Names in `d`, "." and ".." left out.
  static std::set<std::string> listing(const fs::path& d) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

// ------------------------------------------------------- private writes

TEST_F(UtilsFiles, PrivateWriteCreatesPrivateParentsAndRequestedMode) {
  struct Case {
    std::uint32_t mode;
  };
  for (Case c : {Case{0600}, Case{0644}, Case{0400}}) {
    const fs::path root = dir_ / std::to_string(c.mode);
    const fs::path target = root / "a" / "b" / "c.txt";
    auto r = utils::write_private_text(target, "secret", c.mode);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read(target), "secret");
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
    EXPECT_EQ(listing(root / "a" / "b"), std::set<std::string>{"c.txt"});
  }
}

TEST_F(UtilsFiles, PrivateWriteReplacesTheTargetByRename) {
  const fs::path target = dir_ / "cfg" / "user_config.json";
  write(target, "old content that is longer than the new one");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  ASSERT_TRUE(utils::write_private_text(target, "new"));
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(read(target), "new");
  // A new inode means the old file was never truncated in place, so a reader
  // sees one complete version or the other.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(listing(dir_ / "cfg"), std::set<std::string>{"user_config.json"});
}

TEST_F(UtilsFiles, PrivateWriteWithoutParentWritesNothing) {
  ScopedCwd cwd(dir_);
  for (const char* p : {"", "/"}) {
    EXPECT_TRUE(utils::write_private_text(p, "x")) << p;
  }
  EXPECT_TRUE(listing(dir_).empty());
}

TEST_F(UtilsFiles, PrivateWriteOfABareNameUsesTheCurrentDirectory) {
  ScopedCwd cwd(dir_);
  ASSERT_TRUE(utils::write_private_text("plain.txt", "x"));
  EXPECT_EQ(read(dir_ / "plain.txt"), "x");
  EXPECT_EQ(listing(dir_), std::set<std::string>{"plain.txt"});
}

int failing_sync(int) {
  errno = EIO;
  return -1;
}

TEST_F(UtilsFiles, PrivateWriteFailuresLeaveNoTraceAndKeepTheTarget) {
  write(dir_ / "file", "i am a file");
  fs::create_directories(dir_ / "isdir" / "target");
  write(dir_ / "synced" / "target", "previous");

  struct Case {
    const char* name;
    fs::path target;
    bool break_sync;
    std::string message_start;  // the system text and errno
    bool names_temp_file;       // " at path \"{dir}/{file}.XXXXXX\""
  };
  const Case cases[] = {
      // The parent cannot be created: a path component is a regular file.
      {"ENOTDIR", dir_ / "file" / "sub" / "x.txt", false, "Not a directory (os error 20)", false},
      // The rename fails: the target is a directory.
      {"EISDIR", dir_ / "isdir" / "target", false, "Is a directory (os error 21)", false},
      // The data cannot be synced: the target must not be replaced.
      {"sync", dir_ / "synced" / "target", true, "Input/output error (os error 5)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::testing::set_sync_function(c.break_sync ? &failing_sync : nullptr);
    auto r = utils::write_private_text(c.target, "new content");
    utils::testing::set_sync_function(nullptr);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message;
    EXPECT_EQ(msg.rfind(c.message_start, 0), 0u) << msg;
    if (c.names_temp_file) {
      const std::string prefix = c.message_start + " at path \"" + c.target.string() + ".";
      EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
      EXPECT_EQ(msg.size(), prefix.size() + 6 + 1) << msg;  // six random characters and the quote
    }
  }
  EXPECT_EQ(read(dir_ / "file"), "i am a file");
  EXPECT_EQ(listing(dir_ / "isdir"), std::set<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(dir_ / "isdir" / "target"));
  EXPECT_EQ(listing(dir_ / "synced"), std::set<std::string>{"target"});
  EXPECT_EQ(read(dir_ / "synced" / "target"), "previous");
}

TEST_F(UtilsFiles, EnsurePrivateDirSetsOnlyTheLeafTo0700) {
  const fs::path leaf = dir_ / "x" / "y" / "z";
  ASSERT_TRUE(utils::ensure_private_dir(leaf));
  EXPECT_EQ(mode_of(leaf), 0700u);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir_ / "x"), 0777u & ~mask);  // ancestors keep the ordinary mode
  // An existing directory is fine, and is made private again.
  ::chmod(leaf.c_str(), 0755);
  ASSERT_TRUE(utils::ensure_private_dir(leaf));
  EXPECT_EQ(mode_of(leaf), 0700u);
  write(dir_ / "regular", "x");
  auto r = utils::ensure_private_dir(dir_ / "regular");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EEXIST);
}

TEST_F(UtilsFiles, SharedDirectoriesKeepTheirMode) {
  // A sticky directory (as /tmp), one of another user, and directories of
  // ours reached through another user's link and through our own.
  const uid_t other = ::geteuid() == 4242 ? 4243 : 4242;
  const fs::path sticky = dir_ / "sticky", foreign = dir_ / "foreign", target = dir_ / "target",
                 their_link = dir_ / "their-link", own_target = dir_ / "own-target", own_link = dir_ / "own-link";
  for (const fs::path& d : {sticky, foreign, target, own_target}) fs::create_directories(d);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(own_target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, their_link);
  fs::create_directory_symlink(own_target, own_link);
  if (::lchown(foreign.c_str(), other, other) != 0 || ::lchown(their_link.c_str(), other, other) != 0) {
    GTEST_SKIP() << "cannot give files to another user";
  }

  struct Case {
    fs::path dir;        // handed to the private write
    fs::path checked;    // whose mode is looked at
    mode_t want;
  };
  const Case cases[] = {
      {sticky, sticky, 01777},
      {foreign, foreign, 0755},
      {their_link, target, 0755},
      {own_link, own_target, 0700},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(utils::write_private_text(c.dir / "secret.json", "{}")) << c.dir;
    struct stat st;
    ASSERT_EQ(::stat(c.checked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.dir;
    EXPECT_EQ(mode_of(c.dir / "secret.json"), 0600u) << c.dir;
    ASSERT_TRUE(utils::ensure_private_dir(c.dir)) << c.dir;
    ASSERT_EQ(::stat(c.checked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.dir;
  }
  struct stat st;
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other);
}

TEST_F(UtilsFiles, JsonFilesArePrettyWithAFinalLineFeed) {
  struct Case {
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {Json::object(), "{}\n"},
      {Json{{"b", 1}, {"a", Json::array({1.5, "x", nullptr})}, {"c", Json::object()}},
       "{\n  \"a\": [\n    1.5,\n    \"x\",\n    null\n  ],\n  \"b\": 1,\n  \"c\": {}\n}\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path priv = dir_ / "p" / (std::to_string(n) + ".json");
    const fs::path plain = dir_ / "q" / "r" / (std::to_string(n++) + ".json");
    ASSERT_TRUE(utils::write_private_json(priv, c.value));
    ASSERT_TRUE(utils::create_and_write_json(plain, c.value));
    EXPECT_EQ(read(priv), c.text);
    EXPECT_EQ(read(plain), c.text);
    EXPECT_EQ(mode_of(priv), 0600u);
    EXPECT_EQ(utils::load_json_to_value(priv), c.value);
  }
}

TEST_F(UtilsFiles, CreateAndWriteJsonTruncatesAndReportsErrors) {
  const fs::path target = dir_ / "t.json";
  write(target, std::string(100, 'x'));
  ASSERT_TRUE(utils::create_and_write_json(target, Json::array()));
  EXPECT_EQ(read(target), "[]\n");

  write(dir_ / "file", "x");
  auto r = utils::create_and_write_json(dir_ / "file" / "t.json", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "File exists (os error 17)");  // the parent "file" is not a directory
}

TEST_F(UtilsFiles, LoadJsonReadsAnyDocumentAndFallsBackToAnEmptyObject) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Json want;
  };
  const Case cases[] = {
      {"array", "[1, 2]", Json::array({1, 2})},
      {"scalar", " 7 ", Json(7)},
      {"comments", "// head\n{\"a\": /* inline */ \"//x\"} /* tail", Json{{"a", "//x"}}},
      {"trailing comma", "{\"a\": 1,}", Json::object()},
      {"text after the document", "{} x", Json::object()},
      {"empty", "", Json::object()},
      {"invalid UTF-8", "\"\xff\"", Json::object()},
      {"missing", std::nullopt, Json::object()},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / c.name;
    if (c.content) write(p, *c.content);
    EXPECT_EQ(utils::load_json_to_value(p), c.want) << c.name;
  }
  EXPECT_EQ(utils::load_json_to_value(dir_), Json::object());  // a directory cannot be read
}

TEST_F(UtilsFiles, OnlyRegularFilesAreRead) {
  // A FIFO with no writer, or with one that never writes, would block for
  // good; /dev/zero never ends. Neither is opened for a blocking read.
  write(dir_ / "plain", "{\"a\": 1}");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string want;  // the content, or the error's text
  };
  const Case cases[] = {
      {dir_ / "plain", "{\"a\": 1}"},
      {dir_ / "fifo", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir_, "Is a directory (os error 21)"},
      {dir_ / "missing", "No such file or directory (os error 2)"},
  };
  for (int held = 0; held < 2; ++held) {
    // Held: both ends open here, so a blocking open would succeed and its
    // read would wait forever.
    const int fd = held ? ::open((dir_ / "fifo").c_str(), O_RDWR | O_NONBLOCK) : -1;
    for (const auto& c : cases) {
      auto r = utils::read_regular_file(c.path);
      EXPECT_EQ(r ? *r : r.error().message, c.want) << c.path;
      if (c.want == "not a regular file") {
        EXPECT_EQ(utils::load_json_to_value(c.path), Json::object());
      }
    }
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(UtilsFiles, CreateAndWriteJsonToAFifoNeverWaitsForAReader) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = utils::create_and_write_json(fifo, Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENXIO);
  // With a reader the text goes through a descriptor that blocks again.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(utils::create_and_write_json(fifo, Json{{"k", "v"}}));
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(::read(reader, buf, sizeof buf))), "{\n  \"k\": \"v\"\n}\n");
  ::close(reader);
}

TEST(UtilsJsonComments, StripsCommentsOutsideStringsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"u": "http://x/*y*/"})", R"({"u": "http://x/*y*/"})"},
      {"a // note\r\nb", "a \nb"},                     // the line feed stays, the CR goes
      {"a /* one\ntwo */b", "a b"},                    // line feeds inside go
      {"a /* never closed\n", "a "},
      {"x / y", "x / y"},                              // a lone slash is kept
      {R"("\\" // c)", R"("\\" )"},                   // escaped backslash, then the string ends
      {R"("\"// still string")", R"("\"// still string")"},
      {"/*/ x */y", "y"},
      {"// only", ""},
      {"\"é // ü\" // ø", "\"é // ü\" "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::strip_json_comments(in), want) << in;
}

// ------------------------------------------------------------- lookups

TEST_F(UtilsFiles, HomePathsFollowHome) {
  {
    ScopedEnv home("HOME", dir_.string());
    EXPECT_EQ(utils::home_dir(), dir_);
    EXPECT_EQ(utils::orvan_home_dir(), dir_ / ".orvan-ai");
    EXPECT_EQ(utils::orvan_bin_dir(), dir_ / ".orvan-ai" / "bin");
    EXPECT_EQ(utils::orvan_user_config_path(), dir_ / ".orvan-ai" / "user_config.json");
    EXPECT_EQ(utils::orvan_container_config_path(), dir_ / ".orvan-ai" / "container_config.json");
  }
  {
    // Paths are bytes: a home that is not UTF-8 is used as it is.
    const fs::path odd = dir_ / "h\xff\xfe";
    ScopedEnv home("HOME", odd.string());
    EXPECT_EQ(utils::home_dir(), odd);
    EXPECT_EQ(utils::orvan_user_config_path(), odd / ".orvan-ai" / "user_config.json");
    ASSERT_TRUE(utils::write_private_json(utils::orvan_user_config_path(), Json::object()));
    EXPECT_EQ(read(odd / ".orvan-ai" / "user_config.json"), "{}\n");
  }
  struct passwd* pw = ::getpwuid(::getuid());
  const fs::path account = (pw && pw->pw_dir && *pw->pw_dir) ? fs::path(pw->pw_dir) : fs::path(".");
  for (std::optional<std::string> v : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", v);
    EXPECT_EQ(utils::home_dir(), account);
  }
}

TEST_F(UtilsFiles, BinPathTakesTheFirstRegularFileOnPath) {
  write(dir_ / "one" / "tool", "#!/bin/sh\n");
  write(dir_ / "two" / "tool", "#!/bin/sh\n");
  fs::create_directories(dir_ / "zero" / "tool");  // a directory does not count
  write(dir_ / "cwd" / "tool", "x");
  ScopedCwd cwd(dir_ / "cwd");

  struct Case {
    std::optional<std::string> path_var;
    std::string name;
    std::optional<fs::path> want;
  };
  const std::string zero = (dir_ / "zero").string(), one = (dir_ / "one").string(),
                    two = (dir_ / "two").string();
  const Case cases[] = {
      {zero + ":" + two + ":" + one, "tool", dir_ / "two" / "tool"},
      {zero + "/:" + one, "tool", dir_ / "one" / "tool"},
      {zero + "::" + one, "tool", fs::path("tool")},  // the empty entry is the current directory
      {zero, "tool", std::nullopt},
      {one, "missing", std::nullopt},
      {std::nullopt, "tool", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path_var);
    EXPECT_EQ(utils::get_bin_path(c.name), c.want) << c.path_var.value_or("<unset>");
  }
}

TEST_F(UtilsFiles, ConfigPathPrefersHomeThenTheProgramsDirectory) {
  const fs::path home = dir_ / "home", prog = dir_ / "opt" / "bin";
  write(prog / "conf" / "both.toml", "p");
  write(home / "conf" / "both.toml", "h");
  write(prog / "conf" / "prog.toml", "p");
  fs::create_directories(home / "conf" / "dir.toml");  // any existing entry counts
  ScopedEnv env_home("HOME", home.string());

  struct Case {
    std::string file;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"both.toml", home / "conf" / "both.toml"},
      {"prog.toml", prog / "conf" / "prog.toml"},
      {"dir.toml", home / "conf" / "dir.toml"},
      {"none.toml", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::find_config_path(prog / "tool", "conf", c.file), c.want) << c.file;
  }
}

TEST_F(UtilsFiles, HomeConfigFilesFilterOnTheExactExtension) {
  const fs::path d = dir_ / "configs";
  for (const char* f : {"a.json", "b.JSON", ".json", "c.json.bak", "d.toml", "e."}) write(d / f, "{}");
  fs::create_directories(d / "dir.json");
  fs::create_symlink(d / "a.json", d / "link.json");
  fs::create_symlink(d / "missing", d / "broken.json");
  ScopedEnv home("HOME", dir_.string());

  auto names = [&d](const std::vector<fs::path>& paths) {
    std::set<std::string> out;
    for (const auto& p : paths) {
      EXPECT_EQ(p.parent_path(), d);
      out.insert(p.filename().string());
    }
    return out;
  };
  EXPECT_EQ(names(utils::get_home_config_file_paths("configs", "json")),
            (std::set<std::string>{"a.json", "link.json"}));
  EXPECT_EQ(names(utils::get_home_config_file_paths("configs", "JSON")), std::set<std::string>{"b.JSON"});
  EXPECT_EQ(names(utils::get_home_config_file_paths("configs", "")), std::set<std::string>{"e."});
  EXPECT_TRUE(utils::get_home_config_file_paths("nope", "json").empty());
}

// ---------------------------------------------------------- path tests

TEST_F(UtilsFiles, FileTypeIsExactAndNeedsARegularFile) {
  write(dir_ / "x.json", "{}");
  write(dir_ / "x.JSON", "{}");
  write(dir_ / "notes.txt", "");
  write(dir_ / ".json", "");
  fs::create_directories(dir_ / "d.json");
  struct Case {
    fs::path path;
    std::string ext;
    bool want;
  };
  const Case cases[] = {
      {dir_ / "x.json", "json", true},     {dir_ / "x.json", ".json", true},
      {dir_ / "x.JSON", "json", false},    {dir_ / "notes.txt", "json", false},
      {dir_ / "d.json", "json", false},    {dir_ / "missing.json", "json", false},
      {dir_ / ".json", "json", false},     {dir_ / "x.json", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::is_file_type(c.path, c.ext), c.want) << c.path << " " << c.ext;
    auto r = utils::validate_file_type(c.path, c.ext);
    EXPECT_EQ(r.ok(), c.want);
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
      EXPECT_EQ(r.error().message(), c.path.string() + " is not a " + c.ext + " file");
    }
  }
}

TEST(UtilsPaths, HiddenPathLooksBelowTheRootOnly) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  const Case cases[] = {
      {"proj/.venv/lib", "proj", true},
      {"proj/src/main.py", "proj", false},
      {"../x", "proj", true},                 // ".." begins with a dot
      {".hidden/proj/a", ".hidden/proj", false},
      {"/home/u/.cache/x", "/home/u", true},
      {"/home/u/.cache/x", "/home/u/.cache", false},
      {"proj", "proj", false},
      {"proj/./a", "proj", false},            // interior "." is not a component
      {"./a", "b", true},                     // a leading "." is
      {"/tmp/ab/.x", "/tmp/a", true},         // not under: the whole path is tested
      {"/tmp/ab/x", "/tmp/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::is_hidden_path(c.path, c.root), c.want) << c.path << " | " << c.root;
}

TEST_F(UtilsFiles, CleanupRefusesFilesOutsideTheDirectory) {
  struct Case {
    std::string file, dir;
  };
  const Case cases[] = {
      {"/tmp/a/f", "/tmp/ab"},
      {"/tmp/a/../b/f", "/tmp/a"},
      {"../f", "."},
      {"a/../../f", "a/.."},
      {"/x/f", "x"},
      // Nothing is resolved, and a leading "." is a component of its own.
      {"d/f", "d/sub/.."},
      {"f", "."},
      {"./d/f", "d"},
      {"/f", ""},  // the empty path holds relative paths only
  };
  for (const auto& c : cases) {
    auto r = utils::cleanup_paths(c.file, c.dir);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.file + " is not inside " + c.dir);
  }
}

TEST_F(UtilsFiles, CleanupDeletesTheFileAndTheDirectoryTree) {
  const fs::path build = dir_ / "build";
  write(build / "out" / "artifact.tar", "data");
  write(build / "sub" / "deep" / "x", "x");
  write(dir_ / "keep", "k");
  fs::create_symlink(dir_, build / "up");  // links are removed, not followed
  ASSERT_TRUE(utils::cleanup_paths(build / "out" / "artifact.tar", build));
  EXPECT_FALSE(fs::exists(build));
  EXPECT_EQ(read(dir_ / "keep"), "k");

  // Missing things inside the right directory are no error.
  EXPECT_TRUE(utils::cleanup_paths(build / "gone", build));

  // ".." after a link inside the directory: the lexical decision holds, and
  // what is deleted is the checked path, so nothing outside is touched.
  const fs::path other = dir_ / "other";
  write(other / "victim", "v");
  fs::create_directories(build);
  fs::create_symlink(other / "nested-missing", build / "link");
  fs::create_directories(other / "nested-missing");
  ASSERT_TRUE(utils::cleanup_paths(build.string() + "/link/../victim", build));
  EXPECT_EQ(read(other / "victim"), "v");
  EXPECT_FALSE(fs::exists(build));
}

TEST_F(UtilsFiles, CleanupUnderTheEmptyPathDeletesTheFileAlone) {
  // The empty path has no components: a relative file lies under it, and as
  // a directory it names nothing, so the working directory stays.
  write(dir_ / "f", "f");
  write(dir_ / "keep", "k");
  write(dir_ / "d" / "g", "g");
  ScopedCwd cwd(dir_);
  ASSERT_TRUE(utils::cleanup_paths("f", ""));
  ASSERT_TRUE(utils::cleanup_paths("./d/g", ""));
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"d", "keep"}));
  EXPECT_EQ(listing(dir_ / "d"), std::set<std::string>{});
}

TEST_F(UtilsFiles, CleanupRefusesTheWorkingDirectoryAndWhatHoldsIt) {
  // Nothing may go, the file neither: the working tree is the caller's.
  const fs::path outer = dir_ / "outer", work = outer / "work";
  write(work / "out" / "f", "f");
  fs::create_directories(work / "sub");
  fs::create_directory_symlink(outer, work / "up");
  ScopedCwd cwd(work);
  const std::string ends_in_dot = R"(it ends in "." or "..")";
  const std::string holds_cwd = "it is the working directory or holds it";
  struct Case {
    std::string file, dir, why;
  };
  const Case cases[] = {
      {"./out/f", "./", ends_in_dot},
      {"../work/out/f", "..", ends_in_dot},
      {"sub/../out/f", "sub/..", ends_in_dot},
      {"out/./f", "out/.", ends_in_dot},
      {work.string() + "/out/f", work.string() + "/", holds_cwd},
      {work.string() + "/out/f", outer.string(), holds_cwd},
      {"up/work/out/f", "up", holds_cwd},  // a link to an ancestor
  };
  for (const auto& c : cases) {
    auto r = utils::cleanup_paths(c.file, c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), "refusing to delete " + c.dir + ": " + c.why);
  }
  EXPECT_EQ(read(work / "out" / "f"), "f");
  EXPECT_EQ(listing(work), (std::set<std::string>{"out", "sub", "up"}));
}

// Shows `source` again at `target`, which is no link, for the scope of a
// test; `mounted()` is false where mounting is not permitted.
class ScopedBind {
 public:
  ScopedBind(const fs::path& source, const fs::path& target) : target_(target) {
    fs::create_directories(target);
    mounted_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    error_ = errno;
  }
  ~ScopedBind() {
    if (mounted_ && ::umount(target_.c_str()) != 0) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string why_not() const { return std::strerror(error_); }

 private:
  fs::path target_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST_F(UtilsFiles, CleanupJudgesTheDirectoryNotTheNameThatLeadsThere) {
  // A second name of the working directory, or of the one above it, that is
  // no link: only the directory's identity gives it away.
  const fs::path outer = dir_ / "outer", work = outer / "work";
  write(work / "f.json", "{}");
  write(outer / "f.json", "{}");
  ScopedCwd cwd(work);
  for (const fs::path& shown : {work, outer}) {
    ScopedBind alias(shown, dir_ / "alias");
    if (!alias.mounted()) GTEST_SKIP() << "mount --bind not permitted here: " << alias.why_not();
    const std::string name = (dir_ / "alias").string();
    auto r = utils::cleanup_paths(name + "/f.json", name);
    ASSERT_FALSE(r) << shown;
    EXPECT_EQ(r.error().message(), "refusing to delete " + name + ": it is the working directory or holds it");
  }
  // The working tree shown inside a build tree stays when the rest goes.
  const fs::path build = dir_ / "build";
  write(build / "out" / "f", "f");
  {
    ScopedBind inside(outer, build / "mnt");
    ASSERT_TRUE(inside.mounted());
    ASSERT_TRUE(utils::cleanup_paths(build / "out" / "f", build));
    EXPECT_FALSE(fs::exists(build / "out"));
  }
  EXPECT_EQ(read(work / "f.json"), "{}");
  EXPECT_EQ(read(outer / "f.json"), "{}");
}

TEST_F(UtilsFiles, CleanupRemovesALinkThatLeadsNowhere) {
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  ScopedCwd cwd(work);
  fs::create_symlink("loop", work / "loop");
  fs::create_symlink("b", work / "a");
  fs::create_symlink("a", work / "b");
  fs::create_symlink(dir_ / "missing", work / "dangling");
  for (const std::string& name : std::vector<std::string>{"loop", "a", (work / "dangling").string()}) {
    ASSERT_TRUE(utils::cleanup_paths(name + "/f", name)) << name;
  }
  EXPECT_EQ(listing(work), std::set<std::string>{"b"});
}

TEST_F(UtilsFiles, CleanupCleansAnUnrelatedDirectoryWhenTheWorkingDirectoryIsGone) {
  const fs::path gone = dir_ / "gone", build = dir_ / "build";
  write(build / "sub" / "f", "f");
  fs::create_directories(gone);
  ScopedCwd cwd(gone);
  fs::remove(gone);
  ASSERT_TRUE(utils::cleanup_paths(build / "sub" / "f", build));
  EXPECT_EQ(listing(dir_), std::set<std::string>{});
  auto r = utils::cleanup_paths("./f", ".");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(refusing to delete .: it ends in "." or "..")");
}

TEST_F(UtilsFiles, PathsWithANulByteNameNothing) {
  // The system would see only the text before the NUL ("proj"): nothing
  // there may be created, written, read or deleted.
  write(dir_ / "proj" / "main.py", "precious");
  write(dir_ / "conf.json", R"({"k":1})");
  const std::string nul("\0x", 2);
  const std::string proj = (dir_ / "proj").string() + nul, conf = (dir_ / "conf.json").string() + nul;
  ::chmod((dir_ / "proj").c_str(), 0755);

  auto cleanup = utils::cleanup_paths(proj + "/build/out", proj);
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().display(), "invalid input: path contains a NUL byte");
  for (auto r : {utils::ensure_private_dir(proj), utils::write_private_text(proj + "/f", "x"),
                 utils::write_private_json(conf, Json::object()), utils::create_and_write_json(conf, Json::object())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EINVAL);
    EXPECT_EQ(r.error().message, "path contains a NUL byte");
  }
  EXPECT_EQ(utils::load_json_to_value(conf), Json::object());
  EXPECT_FALSE(utils::is_file_type(conf, "json"));
  EXPECT_FALSE(utils::find_config_path(dir_ / "tool", "proj" + nul, "main.py"));
  EXPECT_EQ(read(dir_ / "proj" / "main.py"), "precious");
  EXPECT_EQ(read(dir_ / "conf.json"), R"({"k":1})");
  EXPECT_EQ(mode_of(dir_ / "proj"), 0755u);
  EXPECT_EQ(listing(dir_ / "proj"), std::set<std::string>{"main.py"});
}

TEST_F(UtilsFiles, CleanupFollowsNoLinkBelowTheDirectory) {
  const fs::path build = dir_ / "build", other = dir_ / "other";
  write(other / "victim", "v");
  write(build / "real" / "out", "o");
  fs::create_directory_symlink(other, build / "link");
  ASSERT_TRUE(utils::cleanup_paths(build / "link" / "victim", build));
  EXPECT_EQ(read(other / "victim"), "v");
  EXPECT_FALSE(fs::exists(build));
}

// Descriptors open in the process, the listing's own among them.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Lets the process open about `more` descriptors beside those it holds, for
// the scope of a test: new ones take the lowest free numbers below the
// limit, and those it holds at or above the limit leave the numbers below
// free.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t more) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit lowered = old_;
    lowered.rlim_cur = std::min<rlim_t>(old_.rlim_cur, open_descriptors() + more);
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedDescriptorLimit() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  struct rlimit old_ {};
  bool set_ = false;
};

// A chain of `depth` directories "d" below `top`, each made from the one
// above's descriptor so that the chain may be longer than PATH_MAX, with a
// file at every hundredth level and a link to `link_to` at the bottom.
void make_chain(const fs::path& top, int depth, const fs::path& link_to) {
  fs::create_directories(top);
  utils::Fd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at) << std::strerror(errno);
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << std::strerror(errno);
    at = utils::Fd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << std::strerror(errno);
    if (level % 100 == 50) {
      const utils::Fd f(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(f) << std::strerror(errno);
    }
  }
  ASSERT_EQ(::symlinkat(link_to.c_str(), at.get(), "up"), 0) << std::strerror(errno);
}

// The entries of such a chain, its top included, read one level at a time.
std::size_t left_in_chain(const fs::path& top) {
  utils::Fd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t n = at ? 1 : 0;
  while (at) {
    DIR* d = ::fdopendir(::dup(at.get()));
    if (d == nullptr) break;
    while (const struct dirent* e = ::readdir(d)) {
      n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    }
    ::closedir(d);
    at = utils::Fd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return n;
}

TEST_F(UtilsFiles, CleanupDeletesATreeOfAnyDepth) {
  // Every row runs with only a few dozen descriptors to spare: the levels
  // of a deep tree cannot all be held open at once, and the chain of 3,000
  // is longer than PATH_MAX, so no level can be reached by its path either.
  // A directory shown at level 200 stays with the levels above it, and the
  // rest goes: the working tree is left alone, and the tree shown again
  // inside itself is emptied through that second name as well, the walk
  // climbing back out of it across the mount to where it came from.
  const fs::path outer = dir_ / "outer", work = outer / "work";
  write(work / "marker", "keep");
  ScopedCwd cwd(work);
  enum class Shown { nothing, working_tree, the_tree_itself };
  struct Case {
    int depth;
    Shown shown;
    const char* what;
  };
  const Case cases[] = {
      {300, Shown::nothing, "300 levels"},
      {3000, Shown::nothing, "3,000 levels"},
      {300, Shown::working_tree, "the working tree shown at level 200"},
      {300, Shown::the_tree_itself, "the tree shown inside itself at level 200"},
  };
  constexpr int kShownAt = 200;
  std::vector<std::string> not_mounted;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path build = dir_ / ("build" + std::to_string(row++));
    ASSERT_NO_FATAL_FAILURE(make_chain(build, c.depth, dir_));
    fs::path shown_in = build;
    for (int k = 0; k < kShownAt; ++k) shown_in /= "d";
    std::optional<ScopedBind> bind;
    if (c.shown != Shown::nothing) {
      bind.emplace(c.shown == Shown::working_tree ? outer : build, shown_in / "mnt");
      if (!bind->mounted()) {
        not_mounted.push_back(bind->why_not());
        continue;
      }
    }
    const std::size_t before = open_descriptors();
    {
      const ScopedDescriptorLimit limit(48);
      ASSERT_TRUE(utils::cleanup_paths(build / "f", build));
    }
    EXPECT_EQ(open_descriptors(), before);
    if (c.shown == Shown::nothing) {
      EXPECT_FALSE(fs::exists(build)) << left_in_chain(build) << " entries left";
    } else {
      fs::path at = build;
      for (int k = 0; k < kShownAt; ++k, at /= "d") ASSERT_EQ(listing(at), std::set<std::string>{"d"}) << "level " << k;
      EXPECT_EQ(listing(at), std::set<std::string>{"mnt"});
    }
    EXPECT_EQ(read(work / "marker"), "keep");
  }
  if (!not_mounted.empty()) GTEST_SKIP() << "mount --bind not permitted here: " << not_mounted.front();
}

TEST_F(UtilsFiles, ImportPathsAddThePackageParentRootAndPythonPath) {
  write(dir_ / "pkg" / "mod" / "__init__.py", "");
  write(dir_ / "flat" / "app.py", "");
  ScopedCwd cwd(dir_);
  struct Case {
    std::string app;
    std::optional<std::string> root;
    std::optional<std::string> pythonpath;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"pkg/mod/app.py", std::nullopt, "/p1::/p2:pkg", {"pkg/mod", "pkg", "/p1", "/p2"}},
      {"flat/app.py", std::nullopt, std::nullopt, {"flat"}},
      {"flat/app.py", "/repo", "/repo:flat", {"flat", "/repo"}},
      {"app.py", std::nullopt, "/p1", {"/p1"}},  // a bare name has an empty directory
      {"./app.py", std::nullopt, std::nullopt, {"."}},
  };
  for (const auto& c : cases) {
    ScopedEnv pp("PYTHONPATH", c.pythonpath);
    std::optional<fs::path> root;
    if (c.root) root = fs::path(*c.root);
    EXPECT_EQ(utils::compute_import_paths(c.app, root), c.want) << c.app;
  }
}

TEST_F(UtilsFiles, ParentDirectoriesComeBackAsWritten) {
  // Separators and "." inside a path stay as the caller wrote them; those
  // that end the directory part are not part of it.
  write(dir_ / "pkg" / "mod" / "__init__.py", "");
  write(dir_ / "opt" / "bin" / "conf" / "c.toml", "");
  write(dir_ / "conf" / "c.toml", "");
  ScopedCwd cwd(dir_);
  ScopedEnv home("HOME", (dir_ / "home").string());
  ScopedEnv pythonpath("PYTHONPATH", "pkg/mod");
  const std::string abs = dir_.string();
  struct ImportCase {
    std::string app;
    std::vector<std::string> want;
  };
  const ImportCase imports[] = {
      {"pkg//mod/app.py", {"pkg//mod", "pkg", "pkg/mod"}},  // exact texts: both spellings
      {"pkg/mod//app.py", {"pkg/mod", "pkg"}},
      {"pkg/./mod/app.py", {"pkg/./mod", "pkg", "pkg/mod"}},
      {"pkg/mod/./app.py", {"pkg/mod", "pkg"}},
      {"./pkg/mod/app.py", {"./pkg/mod", "./pkg", "pkg/mod"}},
      {"pkg/mod/app.py/", {"pkg/mod", "pkg"}},
      {abs + "//pkg//mod/app.py", {abs + "//pkg//mod", abs + "//pkg", "pkg/mod"}},
      {"../x/app.py", {"../x", "pkg/mod"}},
      {"/app.py", {"/", "pkg/mod"}},
      {"./app.py", {".", "pkg/mod"}},
      {"app.py", {"pkg/mod"}},
      {"", {".", "pkg/mod"}},
  };
  for (const auto& c : imports) {
    EXPECT_EQ(utils::compute_import_paths(c.app, std::nullopt), c.want) << c.app;
  }
  struct ConfigCase {
    std::string bin;
    std::string want;
  };
  const ConfigCase configs[] = {
      {abs + "/opt//bin/tool", abs + "/opt//bin/conf/c.toml"},
      {"opt//bin/tool", "opt//bin/conf/c.toml"},
      {"opt/bin//tool", "opt/bin/conf/c.toml"},
      {"./opt/bin/./tool", "./opt/bin/conf/c.toml"},
      {"opt/bin/tool/", "opt/bin/conf/c.toml"},
      {"tool", "conf/c.toml"},  // a bare name's directory is the empty path
      {"", "./conf/c.toml"},     // no directory at all: "."
  };
  for (const auto& c : configs) {
    EXPECT_EQ(utils::find_config_path(c.bin, "conf", "c.toml"), fs::path(c.want)) << c.bin;
  }
}

TEST(UtilsPaths, RepoRootIsTheRecordedSourceTree) {
  auto root = utils::repo_root();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root / "core" / "src", fs::path(build_config::kCoreSourceDir));
  EXPECT_TRUE(fs::exists(*root / "core" / "src" / "utils.hpp"));
}

// ----------------------------------------------------------- log lines

TEST(UtilsLogFilter, FiltersTheAgentsTelemetryLines) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {" \t\u3000 ", false},
      {"2025-01-01T00:00:00Z INFO codex_otel::otel_event_manager: x", true},
      {"  CODEX_OTEL exporter ready  ", true},
      {"event.kind=response.reasoning_summary_text.delta seq=3", true},
      {"EVENT.NAME=\"codex.sse_event\" id=1", true},
      {"event.name=codex.sse_event", false},  // the quotes are part of the marker
      {"event.kind=response.reasoning_summary_textXdelta", false},
      // Lower-casing leaves U+017F (long s) alone; case-insensitive matching
      // folds it to "s".
      {"event.kind=response.rea\u017Foning_summary_text.delta", true},
      {"compiling orvan_ai v0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::should_filter_log_line(c.line), c.want) << c.line;
}

}  // namespace
