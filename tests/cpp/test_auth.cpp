/*
 * Tests the auth module's handling of the user config file: API-key lookup, loading credentials
 * and settings, the plain and atomic credential stores, saving and updating settings, exporting
 * settings and the container-app entry into the environment, entry selection and masking. The
 * AuthFiles fixture points HOME at a fresh temporary directory, unsets ORVAN_API_KEY and installs
 * recording_write as the utils write seam. Tests inject failures through g_fail_write_errno,
 * g_fail_sync_errno and the sync seam. Most tests are case tables run under SCOPED_TRACE, each
 * case removing the config file or directory first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "utils.hpp"
#include "env.hpp"
#include "support/test_env.hpp"
#include "json_text.hpp"

namespace {

namespace fs = std::filesystem;
using auth::Credentials;
using auth::Json;
using testsupport::mode_of;
using testsupport::read;
using testsupport::ScopedEnv;
using testsupport::write;

class ScopedCwd {
 public:
  // Lets tests pass relative or empty paths that resolve inside the temporary directory.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The permission bits and size of each file as it was when the first byte
// was written to it (recorded by the write seam).
struct FirstWrite {
  unsigned mode = 0;
  long long size = -1;
};
// Gets one entry for each write that starts at offset 0.
std::vector<FirstWrite> g_first_writes;
// When nonzero, recording_write fails with this errno and writes nothing.
int g_fail_write_errno = 0;
int g_fail_sync_errno = 0;

// It records only at offset 0, so it sees the first write into a new or truncated file. The fstat
// runs before the write, so the size is the file's size before the key went in.
ssize_t recording_write(int fd, const void* data, std::size_t size) {
  if (g_fail_write_errno != 0) {
    errno = g_fail_write_errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && ::lseek(fd, 0, SEEK_CUR) == 0)
    g_first_writes.push_back({static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_size)});
  return ::write(fd, data, size);
}

// Always fails and reports g_fail_sync_errno.
int failing_sync(int) {
  errno = g_fail_sync_errno;
  return -1;
}

class AuthFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvan-auth-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The ScopedEnv objects sit in optionals so TearDown can restore the variables before it
    // deletes the directory.
    home_.emplace("HOME", dir_.string());
    key_.emplace("ORVAN_API_KEY", std::nullopt);
    g_first_writes.clear();
    g_fail_write_errno = 0;
    g_fail_sync_errno = 0;
    utils::testing::set_write_function(&recording_write);
  }
  void TearDown() override {
    // The seams are reset first, so no later file operation goes through the test functions.
    utils::testing::set_write_function(nullptr);
    utils::testing::set_sync_function(nullptr);
    key_.reset();
    home_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path config_dir() const { return dir_ / ".orvan-ai"; }
  fs::path config_path() const { return config_dir() / "user_config.json"; }

  static Json read_json(const fs::path& p) {
    auto r = json_text::parse(read(p));
    // A parse failure records a test failure and yields a default Json.
    EXPECT_TRUE(r) << p;
    return r ? *r : Json();
  }
  static std::set<std::string> listing(const fs::path& d) {
    std::set<std::string> out;
    // Only names are collected; tests compare them to show that no temporary file was left behind.
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  // Builds the expected message from the parser itself, so the tests never hardcode parser text.
  // The call assumes `text` fails to parse.
  static std::string parse_error(std::string_view text) { return json_text::parse(text).error().display(); }

  fs::path dir_;
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> key_;
};

// ------------------------------------------------------------ paths

TEST_F(AuthFiles, ConfigPathsLiveUnderHome) {
  EXPECT_EQ(auth::get_config_dir(), config_dir());
  EXPECT_EQ(auth::get_config_path(), config_path());
}

// ------------------------------------------------------------ API keys

TEST_F(AuthFiles, ApiKeyComesFromTheEnvironmentThenTheFile) {
  struct Case {
    const char* what;
    const char* name;  // nullptr: the default name
    std::optional<std::string> env_value;
    std::optional<std::string> file;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"blank variable, key in file", nullptr, "   ", R"({"ORVAN_API_KEY": "sk-file"})", "sk-file"},
      {"variable kept untrimmed", nullptr, " sk-env ", R"({"ORVAN_API_KEY": "sk-file"})", " sk-env "},
      {"nothing anywhere", nullptr, std::nullopt, std::nullopt, std::nullopt},
      {"file entry blank", nullptr, std::nullopt, R"({"ORVAN_API_KEY": " \t "})", std::nullopt},
      {"file entry a number", nullptr, std::nullopt, R"({"ORVAN_API_KEY": 42})", std::nullopt},
      {"file entry kept untrimmed", nullptr, std::nullopt, R"({"ORVAN_API_KEY": " sk "})", " sk "},
      {"corrupt file, variable set", nullptr, "sk-env", "{", "sk-env"},
      {"corrupt file, nothing else", nullptr, std::nullopt, "{", std::nullopt},
      {"variable not UTF-8", nullptr, "sk-\xff", R"({"ORVAN_API_KEY": "sk-file"})", "sk-file"},
      {"other name from its variable", "AUTH_TEST_OTHER_KEY", "sk-other", R"({"ORVAN_API_KEY": "x"})", "sk-other"},
      {"other name from the file", "AUTH_TEST_OTHER_KEY", std::nullopt,
       R"({"ORVAN_API_KEY": "x", "AUTH_TEST_OTHER_KEY": "sk-o"})", "sk-o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.name ? c.name : "ORVAN_API_KEY";
    ScopedEnv var(name, c.env_value);
    std::error_code ec;
    // The error code swallows the case where the file is already absent.
    fs::remove(config_path(), ec);
    if (c.file) write(config_path(), *c.file);
    const auto arg = c.name ? std::optional<std::string_view>(c.name) : std::nullopt;
    EXPECT_EQ(auth::get_api_key(arg), c.expected);
    // get_api_key_from_env is expected to return the variable only when it is what get_api_key
    // chose. For example, "   " loses to "sk-file", so the env lookup gives nullopt, while "
    // sk-env " wins and is returned untrimmed.
    const bool env_counts = c.env_value && c.expected == c.env_value;
    EXPECT_EQ(auth::get_api_key_from_env(arg), env_counts ? c.env_value : std::nullopt);
  }
}

// ------------------------------------------------------------ loading

TEST_F(AuthFiles, LoadingReadsStringsAsCredentialsAndEverythingAsSettings) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    Credentials credentials;
    std::size_t settings;
  };
  // Documents that are not objects give no credentials and no settings. Only string values become
  // credentials, but every entry counts as a setting, so "mixed entries" gives one credential and
  // 2 settings.
  const Case cases[] = {
      {"no file", std::nullopt, {}, 0},
      {"array document", R"(["ORVAN_API_KEY", "x"])", {}, 0},
      {"string document", R"("x")", {}, 0},
      {"mixed entries", R"({"ORVAN_API_KEY": "sk", "retries": 3})", {{"ORVAN_API_KEY", "sk"}}, 2},
      {"repeated key keeps the last", R"({"A": "1", "A": "2"})", {{"A", "2"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(config_path(), ec);
    if (c.file) write(config_path(), *c.file);
    auto creds = auth::load_credentials();
    ASSERT_TRUE(creds) << creds.error().message();
    EXPECT_EQ(*creds, c.credentials);
    auto settings = auth::load_user_config();
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->size(), c.settings);
  }
  // Settings keep non-string values intact, including nested objects and nulls.
  write(config_path(), R"({"s": "x", "n": 1.5, "o": {"b": [true, null]}})");
  auto settings = auth::load_user_config();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("n"), Json(1.5));
  EXPECT_EQ(settings->at("o"), Json::parse(R"({"b": [true, null]})"));
}

TEST_F(AuthFiles, LoadingFailuresNameTheirCause) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string expected;
  };
  const Case cases[] = {
      {"unparsable", [](const fs::path& p) { write(p, "{"); }, "invalid config JSON: " + parse_error("{")},
      {"not UTF-8", [](const fs::path& p) { write(p, "{\"k\": \"\xff\"}"); },
       "failed to read config: stream did not contain valid UTF-8"},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); },
       "failed to read config: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(config_dir(), ec);
    c.make(config_path());
    // Both loaders, with the default path and with an explicit path, report the same Config error.
    for (auto error : {auth::load_credentials().error(), auth::load_user_config().error(),
                       auth::load_credentials(config_path()).error()}) {
      EXPECT_EQ(error.kind(), CoreError::Kind::Config);
      EXPECT_EQ(error.message(), c.expected);
    }
  }
}

// ------------------------------------------------------ credential stores

using StoreFn = CoreResult<void> (*)(const Credentials&, const std::optional<fs::path>&);
struct Store {
  const char* name;
  StoreFn fn;
};
// Both stores share one signature, so each store test runs over both.
const Store kStores[] = {{"plain", &auth::store_credentials}, {"atomic", &auth::store_credentials_atomic}};

TEST_F(AuthFiles, StoresMergeIntoTheFileAndKeepOtherSettings) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    Credentials given;
    std::string after;  // the expected document
  };
  const Case cases[] = {
      {"new file", std::nullopt, {{"ORVAN_API_KEY", "sk-1"}}, R"({"ORVAN_API_KEY": "sk-1"})"},
      {"shared key replaced, other kept", R"({"ORVAN_API_KEY": "old", "OTHER": "keep"})",
       {{"ORVAN_API_KEY", "new"}}, R"({"ORVAN_API_KEY": "new", "OTHER": "keep"})"},
      {"unparsable file replaced", "{not json", {{"A", "1"}}, R"({"A": "1"})"},
      {"array document replaced", "[1, 2]", {{"A", "1"}}, R"({"A": "1"})"},
      {"settings of other types kept", R"({"theme": {"dark": true}, "retries": 3, "gone": null, "K": "v"})",
       {{"ORVAN_API_KEY", "sk"}},
       R"({"theme": {"dark": true}, "retries": 3, "gone": null, "K": "v", "ORVAN_API_KEY": "sk"})"},
      {"a setting replaced by a credential", R"({"A": [1]})", {{"A", "text"}}, R"({"A": "text"})"},
  };
  for (const Store& s : kStores) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.what);
      std::error_code ec;
      fs::remove_all(config_dir(), ec);
      if (c.before) write(config_path(), *c.before);
      auto r = s.fn(c.given, config_path());
      ASSERT_TRUE(r) << r.error().message();
      const std::string text = read(config_path());
      // The first check compares content; the second pins the exact pretty text.
      EXPECT_EQ(read_json(config_path()), Json::parse(c.after));
      EXPECT_EQ(text, json_text::dump_pretty(Json::parse(c.after)));  // pretty, no final line feed
      EXPECT_EQ(mode_of(config_path()), 0600u);
      // Only the config file remains, so the store left no temporary file behind.
      EXPECT_EQ(listing(config_dir()), std::set<std::string>{"user_config.json"});
    }
  }
}

TEST_F(AuthFiles, StoresUseTheDefaultFileWithoutAPath) {
  for (const Store& s : kStores) {
    SCOPED_TRACE(s.name);
    std::error_code ec;
    fs::remove_all(config_dir(), ec);
    // With no path the store writes the default file, which get_api_key then reads back.
    ASSERT_TRUE(s.fn({{"ORVAN_API_KEY", std::string("sk-") + s.name}}, std::nullopt));
    EXPECT_EQ(auth::get_api_key(), std::string("sk-") + s.name);
  }
}

TEST_F(AuthFiles, StoresNeverWriteTheKeyIntoAWiderFile) {
  ScopedUmask umask(0);  // new files would get exactly the mode asked for
  struct Case {
    const char* what;
    std::optional<unsigned> existing_mode;
  };
  for (const Store& s : kStores) {
    // The existing files start wider than 0600, so the store must narrow them before the key goes
    // in.
    for (Case c : {Case{"new file", std::nullopt}, Case{"existing 0644", 0644}, Case{"existing 0666", 0666}}) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.what);
      std::error_code ec;
      fs::remove_all(config_dir(), ec);
      if (c.existing_mode) {
        write(config_path(), R"({"OLD": "x"})");
        ASSERT_EQ(::chmod(config_path().c_str(), *c.existing_mode), 0);
      }
      // Cleared so only writes made by the store are counted.
      g_first_writes.clear();
      ASSERT_TRUE(s.fn({{"ORVAN_API_KEY", "sk-secret"}}, config_path()));
      // A single first write at mode 0600 and size 0 means the key went into a private, empty
      // file. Even the 0666 file holding {"OLD":"x"} never held the key with wider permissions.
      ASSERT_EQ(g_first_writes.size(), 1u);
      EXPECT_EQ(g_first_writes[0].mode, 0600u);
      EXPECT_EQ(g_first_writes[0].size, 0);
      EXPECT_EQ(mode_of(config_path()), 0600u);
    }
  }
}

TEST_F(AuthFiles, DirectoriesPlainStoreDefaultModesAtomicStorePrivate) {
  // With umask 022 the plain store's new directories come out 0755 (0777 & ~022). The atomic store
  // forces 0700 regardless of the umask.
  ScopedUmask umask(022);
  const fs::path plain = dir_ / "p" / "q" / "creds.json";
  ASSERT_TRUE(auth::store_credentials({{"A", "1"}}, plain));
  EXPECT_EQ(mode_of(plain.parent_path()), 0755u);

  const fs::path atomic = dir_ / "a" / "b" / "creds.json";
  ASSERT_TRUE(auth::store_credentials_atomic({{"A", "1"}}, atomic));
  EXPECT_EQ(mode_of(atomic.parent_path()), 0700u);

  // An existing directory is made private too.
  fs::create_directories(dir_ / "open");
  // The directory starts world-readable, so the 0700 check proves the atomic store narrowed it.
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0755), 0);
  ASSERT_TRUE(auth::store_credentials_atomic({{"A", "1"}}, dir_ / "open" / "creds.json"));
  EXPECT_EQ(mode_of(dir_ / "open"), 0700u);
}

TEST_F(AuthFiles, StoreFailuresNameTheirStep) {
  // "plainfile" is a file that stands where a parent directory should be. "dir_target" is a
  // directory used as the target, and "inner" shows it stays untouched.
  write(dir_ / "plainfile", "x");
  fs::create_directories(dir_ / "dir_target" / "inner");
  struct Case {
    const char* what;
    StoreFn fn;
    fs::path target;
    std::string expected;
  };
  // Each message names the failing step. An empty path and "/" both have no parent directory.
  const Case cases[] = {
      {"plain: parent is a file", &auth::store_credentials, dir_ / "plainfile" / "sub" / "c.json",
       "failed to create config dir: Not a directory (os error 20)"},
      {"atomic: parent is a file", &auth::store_credentials_atomic, dir_ / "plainfile" / "sub" / "c.json",
       "failed to create config dir: Not a directory (os error 20)"},
      {"plain: target is a directory", &auth::store_credentials, dir_ / "dir_target",
       "failed to write config: Is a directory (os error 21)"},
      {"atomic: target is a directory", &auth::store_credentials_atomic, dir_ / "dir_target",
       "failed to persist: Is a directory (os error 21)"},
      {"atomic: empty path", &auth::store_credentials_atomic, fs::path(), "no parent directory"},
      {"atomic: root", &auth::store_credentials_atomic, fs::path("/"), "no parent directory"},
  };
  // Relative targets resolve inside dir_, so the listings below would show any stray file.
  ScopedCwd cwd(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.fn({{"A", "1"}}, c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(r.error().message(), c.expected);
  }
  // The failures created no new entries and left "dir_target" as it was.
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"plainfile", "dir_target"}));
  EXPECT_EQ(listing(dir_ / "dir_target"), std::set<std::string>{"inner"});

  // Where no file can be created at all.
  auto r = auth::store_credentials_atomic({{"A", "1"}}, fs::path("/proc/self/creds.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to create temp file: ", 0), 0u) << r.error().message();
}

TEST_F(AuthFiles, FailedWritesKeepTheOldFileAndLeaveNoTemporary) {
  const std::string old_doc = R"({"ORVAN_API_KEY": "old"})";
  struct Case {
    const char* what;
    StoreFn fn;
    int write_errno;
    int sync_errno;
    std::string expected;
    bool keeps_old;  // the in-place store has already truncated the file
  };
  const Case cases[] = {
      {"atomic: write", &auth::store_credentials_atomic, ENOSPC, 0,
       "failed to write: No space left on device (os error 28)", true},
      {"atomic: sync", &auth::store_credentials_atomic, 0, EIO, "failed to sync: Input/output error (os error 5)",
       true},
      {"plain: write", &auth::store_credentials, ENOSPC, 0,
       "failed to write config: No space left on device (os error 28)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(config_path(), old_doc);
    g_fail_write_errno = c.write_errno;
    g_fail_sync_errno = c.sync_errno;
    // The sync seam is installed only for the sync case.
    utils::testing::set_sync_function(c.sync_errno ? &failing_sync : nullptr);
    auto r = c.fn({{"ORVAN_API_KEY", "new"}}, config_path());
    // Reset right after the call, so the injected failure affects only the store under test.
    g_fail_write_errno = 0;
    utils::testing::set_sync_function(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
    // The plain store truncates the file before writing, so its old content is not checked.
    if (c.keeps_old) {
      EXPECT_EQ(read(config_path()), old_doc);
    }
    // Each failure left no temporary file beside the config.
    EXPECT_EQ(listing(config_dir()), std::set<std::string>{"user_config.json"});
  }
}

TEST_F(AuthFiles, AtomicStoreReadersSeeOnlyWholeFiles) {
  // This test uses the real write function, so nothing is recorded into g_first_writes during the
  // 200 stores.
  utils::testing::set_write_function(nullptr);
  const fs::path target = config_path();
  // The first store runs before the reader starts, so the reader never meets a missing file.
  ASSERT_TRUE(auth::store_credentials_atomic({{"K", std::string(4096, 'a')}}, target));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto doc = json_text::parse(read(target));
      // A parse failure, a non-object, or an object without "K" all count as a torn read.
      if (!doc || !doc->is_object() || !doc->contains("K")) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    // Each store has a different length and letter, so every write changes the file.
    ASSERT_TRUE(auth::store_credentials_atomic({{"K", std::string(4096 + i, c)}}, target));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(listing(config_dir()), std::set<std::string>{"user_config.json"});
}

// ---------------------------------------------------------- user settings

TEST_F(AuthFiles, SavedSettingsArePrivateSortedPrettyJson) {
  // Keys are sorted at every depth, the indent is two spaces and the file ends with a line feed,
  // unlike the credential stores.
  ASSERT_TRUE(auth::save_user_config({{"b", Json(1)}, {"a", Json::parse(R"({"y": [1.5, null], "x": "t"})")}}));
  EXPECT_EQ(read(config_path()), "{\n  \"a\": {\n    \"x\": \"t\",\n    \"y\": [\n      1.5,\n      null\n    ]\n  },\n"
                                 "  \"b\": 1\n}\n");
  EXPECT_EQ(mode_of(config_path()), 0600u);
  EXPECT_EQ(mode_of(config_dir()), 0700u);
  EXPECT_EQ(listing(config_dir()), std::set<std::string>{"user_config.json"});
}

TEST_F(AuthFiles, UpdateReplacesTopLevelValuesWhole) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    auth::UserConfig updates;
    std::string after;
  };
  const Case cases[] = {
      {"empty update, no file", std::nullopt, {}, "{}"},
      {"empty update keeps content", R"({"k": "v", "n": 2})", {}, R"({"k": "v", "n": 2})"},
      {"null is stored, not removed", R"({"k": "v"})", {{"k", nullptr}}, R"({"k": null})"},
      {"no deep merge", R"({"o": {"a": 1, "b": 2}})", {{"o", Json::parse(R"({"c": 3})")}}, R"({"o": {"c": 3}})"},
      {"new key beside credentials", R"({"ORVAN_API_KEY": "sk"})", {{"model", "m"}},
       R"({"ORVAN_API_KEY": "sk", "model": "m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(config_dir(), ec);
    if (c.before) write(config_path(), *c.before);
    auto r = auth::update_user_config(c.updates);
    ASSERT_TRUE(r) << r.error().message();
    const Json expected = Json::parse(c.after);
    Json returned = Json::object();
    // The returned map is copied into a Json object so it can be compared with the expected
    // document.
    for (const auto& [k, v] : *r) returned[k] = v;
    EXPECT_EQ(returned, expected);
    EXPECT_EQ(read(config_path()), json_text::dump_pretty(expected) + "\n");
  }
}

TEST_F(AuthFiles, UpdateAndSaveFailures) {
  write(config_path(), "{");
  // An update over an unparsable file fails, and the check that follows shows the file is left as
  // it was.
  auto r = auth::update_user_config({{"k", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid config JSON: " + parse_error("{"));
  EXPECT_EQ(read(config_path()), "{");

  // The configuration directory is a file: nothing can be written below it.
  std::error_code ec;
  fs::remove_all(config_dir(), ec);
  // The config directory is replaced by a regular file.
  write(config_dir(), "x");
  auto s = auth::save_user_config({{"k", 1}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(s.error().message().rfind("failed to write config: ", 0), 0u) << s.error().message();
}

// ------------------------------------------------------------ environment

class AuthEnv : public AuthFiles {
 protected:
  void SetUp() override {
    AuthFiles::SetUp();
    // Every variable these tests touch is unset through a ScopedEnv, so its original value comes
    // back when vars_ is cleared.
    for (const char* n : {"AUTH_T_STR", "AUTH_T_BOOL", "AUTH_T_NUM", "AUTH_T_OBJ", "AUTH_T_NULL", "AUTH_T_SET", "A",
                          "CONTAINER_BASE_URL", "CONTAINER_NAME", "CONTAINER_SECRET_NAME"})
      vars_.emplace_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  }
  void TearDown() override {
    vars_.clear();
    AuthFiles::TearDown();
  }
  void container(const std::string& doc) { write(config_dir() / "container_config.json", doc); }

  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

TEST_F(AuthEnv, SettingsAreExportedAsText) {
  write(config_path(), R"({"AUTH_T_STR": "plain text", "AUTH_T_BOOL": true, "AUTH_T_NUM": 1.5,
                           "AUTH_T_OBJ": {"b": [1, 2], "a": null}, "AUTH_T_NULL": null})");
  // Strings are exported as they are; other non-null values become compact JSON with sorted keys,
  // so {"b","a"} comes out as {"a":...,"b":...}. Null entries appear neither in the result nor in
  // the environment.
  auto r = auth::load_user_env_with(true);
  ASSERT_TRUE(r) << r.error().message();
  const auth::EnvValues expected = {{"AUTH_T_STR", "plain text"},
                                    {"AUTH_T_BOOL", "true"},
                                    {"AUTH_T_NUM", "1.5"},
                                    {"AUTH_T_OBJ", R"({"a":null,"b":[1,2]})"}};
  EXPECT_EQ(*r, expected);
  for (const auto& [name, value] : expected) EXPECT_EQ(env::get(name), value) << name;
  EXPECT_EQ(env::get("AUTH_T_NULL"), std::nullopt);
}

TEST_F(AuthEnv, OverrideDecidesWhetherSetVariablesChange) {
  write(config_path(), R"({"AUTH_T_SET": "from file"})");
  for (bool override_env : {false, true}) {
    SCOPED_TRACE(override_env);
    env::set("AUTH_T_SET", "already");
    auto r = auth::load_user_env_with(override_env);
    ASSERT_TRUE(r);
    // The result always carries the file's value; only the environment depends on override_env.
    EXPECT_EQ(r->at("AUTH_T_SET"), "from file");
    EXPECT_EQ(env::get("AUTH_T_SET"), override_env ? "from file" : "already");
  }
  // A value that is not UTF-8 counts as unset.
  env::set("AUTH_T_SET", "\xff");
  // Even without override, the file's value replaces a variable that is not UTF-8.
  ASSERT_TRUE(auth::load_user_env_with(false));
  EXPECT_EQ(env::get("AUTH_T_SET"), "from file");
}

TEST_F(AuthEnv, NamesAndValuesTheEnvironmentCannotHoldAreSkipped) {
  // The empty name, a name with '=' or NUL, and a value with NUL are all dropped. Only
  // "AUTH_T_STR" survives.
  write(config_path(), R"({"": "empty name", "A=B": "c", "AUTH_T\u0000STR": "x", "AUTH_T_NUM": "a\u0000b",
                           "AUTH_T_STR": "ok"})");
  auto r = auth::load_user_env_with(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (auth::EnvValues{{"AUTH_T_STR", "ok"}}));
  EXPECT_EQ(env::get("A"), std::nullopt);  // "A=B" must not turn into A="B=c"
  EXPECT_EQ(env::get("AUTH_T"), std::nullopt);
  EXPECT_EQ(env::get("AUTH_T_NUM"), std::nullopt);
}

TEST_F(AuthEnv, TheCurrentTaskAppIsExportedAfterTheSettings) {
  // Container entries are keyed by absolute directory path, so this key matches the current
  // directory.
  const std::string cwd_key = fs::current_path().string();
  struct Case {
    const char* what;
    std::string container;
    bool override_env;
    std::string user;
    auth::EnvValues result;
    std::optional<std::string> name_var;  // CONTAINER_NAME afterwards
  };
  // The numeric secret_name is exported as the text "7". Without override the result still lists
  // CONTAINER_NAME, but the variable keeps "user". A bad container file or bad shapes export
  // nothing from it.
  const Case cases[] = {
      {"by recency", R"({"apps": {"/x": {"last_used": "2024-01-01", "modal": {"base_url": "https://u", "app_name": "n", "secret_name": 7}}}})",
       true, "{}", {{"CONTAINER_BASE_URL", "https://u"}, {"CONTAINER_NAME", "n"}, {"CONTAINER_SECRET_NAME", "7"}},
       "n"},
      {"current directory wins", R"({"apps": {")" + cwd_key + R"(": {"modal": {"app_name": "here"}},
                                               "/y": {"last_used": "2099", "modal": {"app_name": "recent"}}}})",
       true, "{}", {{"CONTAINER_NAME", "here"}}, "here"},
      {"override replaces a user setting", R"({"apps": {"/x": {"last_used": "1", "modal": {"app_name": "app"}}}})",
       true, R"({"CONTAINER_NAME": "user"})", {{"CONTAINER_NAME", "app"}}, "app"},
      {"without override the user setting stays", R"({"apps": {"/x": {"last_used": "1", "modal": {"app_name": "app"}}}})",
       false, R"({"CONTAINER_NAME": "user"})", {{"CONTAINER_NAME", "app"}}, "user"},
      {"null fields skipped", R"({"apps": {"/x": {"last_used": "1", "modal": {"app_name": null, "base_url": "b"}}}})",
       true, "{}", {{"CONTAINER_BASE_URL", "b"}}, std::nullopt},
      {"unparsable file ignored", "{apps", true, R"({"AUTH_T_STR": "s"})", {{"AUTH_T_STR", "s"}}, std::nullopt},
      {"apps not an object", R"({"apps": []})", true, "{}", {}, std::nullopt},
      {"modal not an object", R"({"apps": {"/x": {"last_used": "1", "modal": "m"}}})", true, "{}", {}, std::nullopt},
      {"no usable recency", R"({"apps": {"/x": {"last_used": 5, "modal": {"app_name": "n"}}}})", true, "{}", {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Unset before each case, so values from an earlier case cannot satisfy a check without
    // override.
    for (const char* n : {"CONTAINER_BASE_URL", "CONTAINER_NAME", "CONTAINER_SECRET_NAME", "AUTH_T_STR"}) env::unset(n);
    write(config_path(), c.user);
    container(c.container);
    auto r = auth::load_user_env_with(c.override_env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(env::get("CONTAINER_NAME"), c.name_var);
  }
}

TEST_F(AuthEnv, AnUnreadableTaskAppFileFailsAfterTheSettings) {
  write(config_path(), R"({"AUTH_T_STR": "exported"})");
  // The container file is a directory, so reading it fails. The settings export has already
  // happened, as the next check on AUTH_T_STR shows.
  fs::create_directories(config_dir() / "container_config.json");
  auto r = auth::load_user_env_with(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read container config: Is a directory (os error 21)");
  EXPECT_EQ(env::get("AUTH_T_STR"), "exported");

  write(config_path(), "{");
  // With an unparsable settings file, the reported error is the settings parse error, not the
  // container one.
  r = auth::load_user_env_with(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid config JSON: " + parse_error("{"));
}

// The current directory's entry wins when it is an object. Otherwise the entry with the greatest
// non-empty text last_used wins, compared as unsigned bytes, and a tie goes to the first key in
// the object's iteration order.
TEST(AuthSelect, ContainerEntryByDirectoryThenRecency) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* what;
    std::string apps;
    std::optional<std::string> chosen;  // key of the chosen entry
  };
  const Case cases[] = {
      {"empty", "{}", std::nullopt},
      {"latest text wins", R"({"/a": {"last_used": "2024-01-02"}, "/b": {"last_used": "2024-01-03"}})", "/b"},
      {"tie keeps the first key", R"({"/b": {"last_used": "5"}, "/a": {"last_used": "5"}})", "/a"},
      {"longer text beats its prefix", R"({"/a": {"last_used": "2024"}, "/b": {"last_used": "2024-"}})", "/b"},
      {"bytes compare unsigned", R"({"/a": {"last_used": "z"}, "/b": {"last_used": "\u00e9"}})", "/b"},
      {"no or non-text recency never chosen", R"({"/a": {}, "/b": {"last_used": 9}, "/c": {"last_used": ""}})",
       std::nullopt},
      {"non-objects skipped", R"({"/a": "x", "/b": [1], "/c": {"last_used": "1"}})", "/c"},
      {"current directory", R"({")" + cwd + R"(": {}, "/z": {"last_used": "9"}})", cwd},
      {"current directory not an object", R"({")" + cwd + R"(": "x", "/z": {"last_used": "9"}})", "/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json apps = Json::parse(c.apps);
    const Json* got = auth::select_container_entry(apps);
    if (!c.chosen) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Compares addresses, so the function must return a pointer into `apps` rather than a copy.
      EXPECT_EQ(got, &apps.at(*c.chosen));
    }
  }
}

// Up to 8 bytes, each byte becomes a star. Longer texts keep the whole UTF-8 characters that fit
// in the first 8 bytes and add "...". For example, "€€€" is 9 bytes: two euros fill 6 bytes, and a
// third would reach byte 9, so the result is "€€...".
TEST(AuthMask, ShortTextsAreStarsLongOnesKeepWholeLeadingCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "***"},
      {"12345678", "********"},
      {"\xc3\xa9\xc3\xa9", "****"},  // counted in bytes
      {"123456789", "12345678..."},
      {"sk-live-0123456789", "sk-live-..."},
      {"1234567\xc3\xa9xyz", "1234567..."},  // é spans bytes 8 and 9
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac\xe2\x82\xac..."},
  };
  for (const Case& c : cases) EXPECT_EQ(auth::mask_str(c.in), c.out) << c.in;
}

}  // namespace
