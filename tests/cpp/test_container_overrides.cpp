// Context overrides in a temporary workspace: path rules, link escapes,
// limits, statuses, and the preflight script with its process group.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "async_runtime.hpp"
#include "container/archive.hpp"
#include "container/override_helpers.hpp"
#include "support/test_env.hpp"
#include "utils.hpp"

namespace {

namespace fs = std::filesystem;
using container::override_helpers::apply_context_overrides;
using container::override_helpers::ApplyOptions;
using data::ApplicationErrorType;
using data::ApplicationStatus;
using testsupport::ScopedEnv;

// Each test constructs its own instance and builds its workspace, links and outside files beneath
// its path(), so the tests do not share any files.
struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("orvan-overrides") {}
};

// Reads the whole file into a string. A path that cannot be opened gives an empty string instead
// of an error. process_ended uses this to tell that a /proc entry has disappeared, and it makes a
// missing output file fail the comparisons instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wraps one override in a one-element batch with no batch id and returns its status. Refused
// paths, bad variables and script failures are reported inside the status, so the call as a whole
// is still expected to succeed and only the status fields carry the outcome.
data::ContextOverrideStatus apply_one(const data::ContextOverride& o, const fs::path& ws, bool allow_global = false,
                                      ApplyOptions opts = {}) {
  auto r = apply_context_overrides(std::vector<data::ContextOverride>{o}, ws, allow_global, std::nullopt, opts);
  EXPECT_TRUE(r.ok());
  return r->at(0);
}

// Ten keys go in. Three land inside the workspace: the padded name, the absolute path under ws,
// and the nested path whose parent directories are created. Seven are refused: a parent step, a
// name merely containing two dots, a key of only spaces, a home path without opt-in, an absolute
// path in a sibling directory, a write through a directory link, and a write onto a file link. A
// mix of both outcomes gives PARTIAL.
TEST(ContainerOverrides, PathRulesKeepWritesInsideTheWorkspace) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  // HOME is redirected into the scratch directory so that "~/" keys resolve there, which the
  // opt-in check at the end reads back.
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  fs::create_directories(tmp.path() / "outside");
  fs::create_directories(ws / "sub");
  // Both links sit inside ws but point outside it. The second is dangling because its target file
  // does not exist yet, so following it would create that file.
  fs::create_directory_symlink(tmp.path() / "outside", ws / "escape");
  fs::create_symlink(tmp.path() / "outside" / "target.txt", ws / "leaf");

  data::ContextOverride o;
  o.file_artifacts = {
      {" notes.txt ", "n"},
      {"../x", "x"},
      {"a..b", "x"},
      {"   ", "x"},
      {"~/.config/x", "x"},
      {(ws / "sub" / "abs.txt").string(), "abs"},
      {(tmp.path() / "ws2" / "x").string(), "x"},
      {"escape/pwned.txt", "x"},
      {"leaf", "x"},
      {"deep/er/file.txt", "deep"},
  };
  const auto s = apply_one(o, ws);
  EXPECT_EQ(s.overall_status, ApplicationStatus::PARTIAL);
  // The padded key is written under its trimmed name.
  EXPECT_EQ(read_file(ws / "notes.txt"), "n");
  EXPECT_EQ(read_file(ws / "sub" / "abs.txt"), "abs");
  EXPECT_EQ(read_file(ws / "deep" / "er" / "file.txt"), "deep");
  EXPECT_EQ(s.files_applied.size(), 3u);
  // The padded key is still reported in files_applied exactly as given, with its surrounding
  // spaces.
  EXPECT_EQ(std::count(s.files_applied.begin(), s.files_applied.end(), " notes.txt "), 1);
  EXPECT_EQ(s.files_failed.size(), 7u);
  // Nothing reached the directory behind the links, nor the sibling
  // directory whose name merely starts with the workspace's.
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "pwned.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "target.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "ws2"));
  // The refused write neither followed the link nor replaced it: the link itself is still there.
  EXPECT_TRUE(fs::is_symlink(ws / "leaf"));
  // Keys are visited in byte order: " notes.txt " comes first and succeeds,
  // "   " second and is the first error.
  EXPECT_EQ(s.error_type, ApplicationErrorType::VALIDATION);
  // The all-space key fails as an empty path, so keys are trimmed before the emptiness check. One
  // failure decides error_type and error_message even though several follow.
  EXPECT_EQ(s.error_message, "Empty path");

  data::ContextOverride global;
  global.file_artifacts = {{"~/.config/x", "g"}};
  // Without opt-in the home path is refused with the key quoted in the message. With allow_global
  // set, the same override is applied and the file is created below the redirected HOME, including
  // the missing .config directory.
  EXPECT_EQ(apply_one(global, ws).error_message, "Global paths require explicit opt-in: ~/.config/x");
  EXPECT_EQ(apply_one(global, ws, true).overall_status, ApplicationStatus::APPLIED);
  EXPECT_EQ(read_file(tmp.path() / "home" / ".config" / "x"), "g");
}

// A hard link shares its data with a file outside the workspace, so writing into it in place would
// change that file. The expected result is a new file under the same name, while the outside file
// keeps "keep".
TEST(ContainerOverrides, HardLinkedFilesAreReplacedNotWrittenThrough) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  fs::create_directories(ws);
  { std::ofstream(tmp.path() / "secret") << "keep"; }
  fs::create_hard_link(tmp.path() / "secret", ws / "linked");
  data::ContextOverride o;
  o.file_artifacts = {{"linked", "new"}};
  EXPECT_EQ(apply_one(o, ws).overall_status, ApplicationStatus::APPLIED);
  EXPECT_EQ(read_file(ws / "linked"), "new");
  EXPECT_EQ(read_file(tmp.path() / "secret"), "keep");
}

TEST(ContainerOverrides, LimitsAndEnvironmentVariables) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  data::ContextOverride files;
  // 21 small files plus "big" and "exact" make 23 keys, three over the limit of 20 named in the
  // message.
  for (int i = 0; i < 21; ++i) files.file_artifacts["f" + std::to_string(i)] = "x";
  files.file_artifacts["big"] = std::string(1048577, 'b');
  files.file_artifacts["exact"] = std::string(1048576, 'e');
  // The count limit only supplies the error message: 22 files are still written. Only "big" fails,
  // because 1048577 bytes is one over the 1048576-byte limit that "exact" meets exactly.
  const auto s = apply_one(files, ws);
  EXPECT_EQ(s.overall_status, ApplicationStatus::PARTIAL);
  EXPECT_EQ(s.error_message, "Too many files: 23 > 20");
  EXPECT_EQ(s.files_applied.size(), 22u);
  EXPECT_EQ(s.files_failed, std::vector<std::string>{"big"});

  data::ContextOverride vars;
  // Four variables: a name starting with a digit, "_X" with a value of exactly 10240 bytes, "BIG"
  // one byte longer, and a name containing '='. Only "_X" passes. In byte order the keys run
  // "1ABC", "A=B", "BIG", "_X" ('1' is 0x31, 'A' 0x41, '_' 0x5F), so the digit-led name is the
  // first failure and supplies the message.
  vars.env_vars = {{"1ABC", "x"}, {"_X", std::string(10240, 'v')}, {"BIG", std::string(10241, 'v')}, {"A=B", "x"}};
  const auto v = apply_one(vars, ws);
  EXPECT_EQ(v.env_vars_applied, std::vector<std::string>{"_X"});
  EXPECT_EQ(v.overall_status, ApplicationStatus::PARTIAL);
  EXPECT_EQ(v.error_message, "Invalid env var name (must start with letter or underscore): 1ABC");

  std::vector<data::ContextOverride> two(2);
  two[0].env_vars = {{"A", "1"}};
  two[1].env_vars = {{"A", "2"}, {"B", "3"}};
  // A later override wins on a shared name: A goes from "1" to "2", and B is added alongside.
  auto merged = container::override_helpers::get_applied_env_vars(two);
  EXPECT_EQ(merged, (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));

  // An empty batch returns an empty list without touching the file system; the workspace directory
  // is not even created.
  auto none = apply_context_overrides({}, ws / "never", false, std::nullopt);
  EXPECT_TRUE(none.ok() && none->empty());
  EXPECT_FALSE(fs::exists(ws / "never"));

  // Three empty overrides under batch id "b7" get ids of the form id_index, so the third is
  // "b7_2". An override with nothing in it counts as APPLIED.
  auto ids = apply_context_overrides(std::vector<data::ContextOverride>(3), ws, false, "b7");
  EXPECT_EQ(ids->at(2).override_id, "b7_2");
  EXPECT_EQ(ids->at(2).overall_status, ApplicationStatus::APPLIED);
}

TEST(ContainerOverrides, PreflightScriptRunsWithTheOverrideEnvironmentButNoWalletKey) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  // The wallet key is set in the test process, and the script prints its value or "none". Seeing
  // "none" in the output shows the variable is removed from the script's environment, while the
  // override's own GREETING reaches it.
  ScopedEnv wallet("ORVAN_X402_PRIVATE_KEY", "0xsecret");
  data::ContextOverride o;
  // Leading spaces before the shebang are tolerated. The script's pwd must equal the canonical
  // workspace path, so it runs with the workspace as its working directory.
  o.preflight_script = "  #!/bin/bash\necho \"$GREETING:${ORVAN_X402_PRIVATE_KEY:-none}:$(pwd)\" > out.txt\n";
  o.env_vars = {{"GREETING", "hi"}};
  const auto s = apply_one(o, ws);
  EXPECT_EQ(s.overall_status, ApplicationStatus::APPLIED);
  EXPECT_EQ(s.preflight_succeeded, true);
  EXPECT_EQ(read_file(ws / "out.txt"), "hi:none:" + fs::canonical(ws).string() + "\n");
  // The script is written under a fixed name in the workspace and deleted after it runs; the
  // timeout and interruption tests check the same.
  EXPECT_FALSE(fs::exists(ws / ".orvan_preflight.sh"));

  data::ContextOverride failing;
  failing.preflight_script = "#!/bin/sh\nexit 3\n";
  const auto f = apply_one(failing, ws);
  // A nonzero exit makes the whole override FAILED, and the message carries the exit code.
  EXPECT_EQ(f.overall_status, ApplicationStatus::FAILED);
  EXPECT_EQ(f.error_message, "Script exited with code 3");
  EXPECT_EQ(f.preflight_succeeded, false);

  data::ContextOverride no_shebang;
  no_shebang.preflight_script = "echo hi";
  // A script without a shebang line is refused as a validation error.
  EXPECT_EQ(apply_one(no_shebang, ws).error_type, ApplicationErrorType::VALIDATION);

  // A link where the script goes is replaced, never written through.
  fs::create_symlink(tmp.path() / "victim", ws / ".orvan_preflight.sh");
  // Running again with a link planted at the script's fixed name still succeeds, and the link's
  // target is never created.
  EXPECT_EQ(apply_one(o, ws).preflight_succeeded, true);
  EXPECT_FALSE(fs::exists(tmp.path() / "victim"));
}

// True when the process is gone or only waits to be reaped (an orphan's
// reaper may take a moment, or be an init that never reaps).
bool process_ended(pid_t pid) {
  // Polls /proc up to 50 times at 20 ms intervals, about one second in all. The stat line has the
  // form "pid (command) state ...", so ") Z" finds the zombie state right after the command name.
  // An empty read means the entry is gone.
  for (int i = 0; i < 50; ++i) {
    const std::string state = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (state.empty() || state.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// If only the script process were killed, its background child would keep sleeping and outlive the
// test.
TEST(ContainerOverrides, TimedOutScriptIsKilledWithItsWholeProcessGroup) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  data::ContextOverride o;
  // The script leaves a background child behind and records its pid.
  o.preflight_script = "#!/bin/bash\nsleep 300 &\necho $! > child.pid\nsleep 300\n";
  ApplyOptions opts;
  // One second against sleeps of 300 seconds. The ten-second bound below shows the call returns on
  // timeout instead of waiting for the script.
  opts.script_timeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  const auto s = apply_one(o, ws, false, opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(s.error_type, ApplicationErrorType::TIMEOUT);
  EXPECT_EQ(s.error_message, "Script timed out after 1s");
  // duration_ms is set on timeout and covers at least the full second waited.
  EXPECT_GE(*s.duration_ms, 1000);
  EXPECT_FALSE(fs::exists(ws / ".orvan_preflight.sh"));
  // The script writes the child's pid before its own foreground sleep, well inside the one-second
  // timeout.
  const pid_t child = std::stoi(read_file(ws / "child.pid"));
  // The background child was killed with the group.
  EXPECT_TRUE(process_ended(child));
}

// The first override sets a variable and runs a long script; the second would write a file.
// Interruption must end the script's whole group and stop the batch before the second override.
TEST(ContainerOverrides, InterruptedCallerEndsTheScriptAndTheRemainingOverrides) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  std::vector<data::ContextOverride> overrides(2);
  // The script records its own pid (its group's id) and a background
  // child's, then sleeps far longer than the test waits.
  overrides[0].preflight_script =
      "#!/bin/bash\nsleep 30 &\necho \"$$ $!\" > pids.tmp && mv pids.tmp pids\nsleep 30\n";
  // The variable is applied before the script runs, so it still shows as applied in the
  // interrupted status.
  overrides[0].env_vars = {{"KEPT", "1"}};
  overrides[1].file_artifacts = {{"second.txt", "x"}};
  // The caller is interrupted once the script is under way, as a blocking
  // call's check says after Ctrl-C.
  fs::path pids = ws / "pids";
  // The callback reports an interruption once the pids file exists. Writing pids.tmp and renaming
  // it makes the file appear complete in one step. As a result the check never fires on a
  // half-written file, and both pids can be read afterwards.
  async_runtime::InterruptCheck check([](void* p) noexcept { return fs::exists(*static_cast<fs::path*>(p)); }, &pids);
  const auto start = std::chrono::steady_clock::now();
  // Called directly rather than through apply_one because the batch is expected to return fewer
  // statuses than overrides.
  auto r = apply_context_overrides(overrides, ws, false, std::nullopt, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u) << "an override after the interrupted one was applied";
  const auto& s = r->at(0);
  EXPECT_EQ(s.preflight_succeeded, false);
  EXPECT_EQ(s.error_type, ApplicationErrorType::RUNTIME);
  EXPECT_EQ(s.error_message, "Script execution failed");
  // The status is PARTIAL rather than FAILED because the variable went through before the script
  // was ended. The interruption itself is reported as a RUNTIME error with a generic message.
  EXPECT_EQ(s.overall_status, ApplicationStatus::PARTIAL);
  EXPECT_EQ(s.env_vars_applied, std::vector<std::string>{"KEPT"});
  EXPECT_FALSE(fs::exists(ws / ".orvan_preflight.sh"));
  EXPECT_FALSE(fs::exists(ws / "second.txt"));
  std::istringstream in(read_file(pids));
  pid_t script = 0, child = 0;
  in >> script >> child;
  ASSERT_GT(script, 0);
  ASSERT_GT(child, 0);
  // Both the script and its background child must be gone or zombies. A surviving child would mean
  // only the script process was signalled.
  EXPECT_TRUE(process_ended(script));
  EXPECT_TRUE(process_ended(child)) << "the script's process group was not killed";
}

TEST(ContainerArchive, InterruptedCallerEndsThePacking) {
  TempDir tmp;
  const fs::path ctx = tmp.path() / "ctx";
  fs::create_directories(ctx);
  // One file of 16 reads: the walk asks once before the entry and once
  // before each read.
  { std::ofstream(ctx / "big.bin") << std::string(16 << 16, 'z'); }
  // Pairs the number of "no" answers with the expected error, or with null for a run that must
  // finish. 16 << 16 is 1048576 bytes, which the stated 16 reads cover at 65536 bytes each.
  struct Case {
    int answered_no;  // asks answered "not interrupted" before the first "yes"
    const char* error;
  };
  // With 0, the very first ask (before the entry) says yes and the entry read fails. With 3, the
  // asks before the entry and the first two reads say no, and the one before the third read says
  // yes, failing while the file is added. 1000 is never reached. The message carries EINTR (os
  // error 4).
  const Case cases[] = {
      {0, "internal error: failed to read entry: Interrupted system call (os error 4)"},
      {3, "internal error: failed to add file to archive: Interrupted system call (os error 4)"},
      {1000, nullptr},
  };
  for (const auto& c : cases) {
    struct Probe {
      int asked = 0;
      int answered_no;
    } probe{0, c.answered_no};
    // asked++ >= answered_no returns false for the first answered_no asks and true from then on,
    // while counting every ask.
    async_runtime::InterruptCheck check(
        [](void* p) noexcept {
          auto* probe = static_cast<Probe*>(p);
          return probe->asked++ >= probe->answered_no;
        },
        &probe);
    auto packed = container::package_context(ctx);
    if (c.error == nullptr) {
      EXPECT_TRUE(packed.ok()) << packed.error().display();
      // An uninterrupted run asks at least 17 times: once before the entry and once before each of
      // the 16 reads.
      EXPECT_GT(probe.asked, 16);
    } else {
      ASSERT_FALSE(packed.ok()) << c.answered_no;
      EXPECT_EQ(packed.error().display(), c.error);
      // Exactly answered_no + 1 asks: the first yes must also be the last ask, so the walk stops
      // at once.
      EXPECT_EQ(probe.asked, c.answered_no + 1) << "the walk went on after the interruption";
    }
  }
}

// The packed entries of a gzipped tar archive, by name.
std::map<std::string, std::string> unpacked(const std::string& gz) {
  // Reads a gzip-compressed tar archive from memory with libarchive and maps each entry's path
  // name to its contents. Each buffer is sized from the entry's header size and filled with one
  // read, and empty entries skip the read. A repeated path keeps the last entry's data.
  std::map<std::string, std::string> files;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, gz.data(), gz.size()), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    if (!data.empty()) archive_read_data(a, data.data(), data.size());
    files[archive_entry_pathname(entry)] = data;
  }
  archive_read_free(a);
  return files;
}

// A file swapped for a link to a file outside the context while the
// context is packed (between the look at the entry and its open) is never
// packed through the link: what is packed is the very file looked at.
TEST(ContainerArchive, AnEntrySwappedForAnOutsideLinkIsNotPacked) {
  TempDir tmp;
  const fs::path ctx = tmp.path() / "ctx";
  fs::create_directories(ctx);
  { std::ofstream(tmp.path() / "id_rsa") << "private key"; }
  { std::ofstream(ctx / "f") << "context file"; }
  fs::create_directories(tmp.path() / "secrets");
  { std::ofstream(tmp.path() / "secrets" / "f") << "private key"; }
  // Set after the packing loop to end the swapper.
  std::atomic<bool> stop{false};
  // Each turn prepares a replacement beside the context, then renames it over ctx/f. So f always
  // exists and flips between a regular file with context text and a link to the outside key file.
  // d is removed and then replaced, so it may briefly be absent. On even turns d becomes a link to
  // a directory whose f holds the key text; on odd turns it is an empty real directory.
  std::thread swapper([&] {
    const fs::path file = tmp.path() / "file.tmp", link = tmp.path() / "link.tmp";
    const fs::path dir = tmp.path() / "dir.tmp", dirlink = tmp.path() / "dirlink.tmp";
    for (int i = 0; !stop.load(); ++i) {
        // The same two names take turns being a regular file or directory and
      // a link out of the context.
      if (i % 2 == 0) {
        { std::ofstream(file) << "context file"; }
        ::symlink((tmp.path() / "secrets").c_str(), dirlink.c_str());
        ::rename(file.c_str(), (ctx / "f").c_str());
        std::error_code ec;
        fs::remove(ctx / "d", ec);
        ::rename(dirlink.c_str(), (ctx / "d").c_str());
      } else {
        ::symlink((tmp.path() / "id_rsa").c_str(), link.c_str());
        fs::create_directories(dir);
        ::rename(link.c_str(), (ctx / "f").c_str());
        std::error_code ec;
        fs::remove(ctx / "d", ec);
        ::rename(dir.c_str(), (ctx / "d").c_str());
      }
    }
  });
  int packed_some = 0;
  // 3000 packings race the swapper. A failed pack is skipped. Every successful one is unpacked,
  // and no entry may hold the outside text, whether it came through f or through the d link.
  for (int i = 0; i < 3000; ++i) {
    auto packed = container::package_context(ctx);
    if (!packed.ok()) continue;  // an entry gone between the listing and its look
    ++packed_some;
    for (const auto& [name, data] : unpacked(*packed)) EXPECT_NE(data, "private key") << name;
  }
  stop = true;
  swapper.join();
  // At least one packing must have succeeded, or the checks inside the loop never ran.
  EXPECT_GT(packed_some, 0);
}

// Links that leave the context, dangle, or point at a file inside it do not make packing fail.
TEST(ContainerArchive, PacksRegularFilesAndRefusesEscapesAndCycles) {
  TempDir tmp;
  const fs::path ctx = tmp.path() / "ctx";
  fs::create_directories(ctx / "sub");
  fs::create_directories(tmp.path() / "private");
  { std::ofstream(ctx / "a.txt") << "a"; }
  { std::ofstream(ctx / "sub" / "b.txt") << "b"; }
  { std::ofstream(tmp.path() / "private" / "id_rsa") << "key"; }
  fs::create_symlink(tmp.path() / "private", ctx / "ssh");
  fs::create_symlink(ctx / "missing", ctx / "dangling");
  fs::create_symlink(ctx / "a.txt", ctx / "alias.txt");
  auto packed = container::package_context(ctx);
  ASSERT_TRUE(packed.ok()) << packed.error().display();
  // The first two bytes are the gzip magic number, so the output is a gzip stream.
  EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");

  // A link from sub back to the context root forms a cycle, which is reported as an error instead
  // of being followed.
  fs::create_directory_symlink(ctx, ctx / "sub" / "loop");
  auto cyc = container::package_context(ctx);
  ASSERT_FALSE(cyc.ok());
  EXPECT_NE(cyc.error().message().find("directory cycle"), std::string::npos);

  // display() prefixes the category, "invalid input: " here, while message() in the next check
  // gives the bare text. Both name the path as given.
  EXPECT_EQ(container::package_context(tmp.path() / "nope").error().display(),
            "invalid input: context dir not found: " + (tmp.path() / "nope").string());
  EXPECT_EQ(container::package_context(ctx / "a.txt").error().message(),
            "context path is not a directory: " + (ctx / "a.txt").string());
}

// The name of a link that closes a cycle is the file system's, any bytes at
// all: the error shows it escaped, so it can neither drive the terminal nor
// forge a line.
TEST(ContainerArchive, ACycleIsNamedEscaped) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"\x1b]0;owned\x07\x1b[2J", R"(\u{1b}]0;owned\u{7}\u{1b}[2J)"},
      {"x\r\n[PL] RESULT: status=Succeeded", R"(x\r\n[PL] RESULT: status=Succeeded)"},
      {"\xc2\x9b" "2J", R"(\u{9b}2J)"},
      {"ключ 鍵 🔑 café", "ключ 鍵 🔑 café"},
      {"bad\xff\xc3(", R"(bad\xff\xc3()"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path ctx = tmp.path() / "ctx";
    fs::create_directories(ctx / "sub");
    fs::create_directory_symlink(ctx, ctx / "sub" / c.name);
    auto packed = container::package_context(ctx);
    ASSERT_FALSE(packed.ok()) << c.shown;
    // The directory holding the link appears as given; only the final name component is escaped.
    EXPECT_EQ(packed.error().display(),
              "internal error: failed to read dir: directory cycle at " + (ctx / "sub").string() + "/" + c.shown);
  }
}

}  // namespace
