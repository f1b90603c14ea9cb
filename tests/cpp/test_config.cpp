/*
 * Tests the configuration layer: TOML text and files turned into JSON trees, nesting-depth limits,
 * deep merging and dotted-key updates of JSON trees, checks on override keys, the choice among
 * command-line, environment, file and default settings, and core defaults read from the
 * environment. Most tests loop over a table of cases and compare the result with a JSON tree
 * parsed by J, or with an error kind and a message prefix. The deep-nesting cases go through
 * expect_fine_on_small_stack. It runs each check in a death-test child on a thread with a 512 KiB
 * stack, so a recursion that overflows the stack fails one case instead of ending the runner. One
 * test runs a Python script over a corpus and compares its one-line-per-document JSON output with
 * parse_toml.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "config.hpp"
#include "env.hpp"
#include "support/test_env.hpp"
#include "json_text.hpp"
#include "urls.hpp"
#include "utils.hpp"

namespace {

using testsupport::ScopedEnv;

namespace fs = std::filesystem;
using config::Json;

// On bad text this records a non-fatal failure and returns a default-constructed Json. The
// comparison that follows then fails with a readable diff, and the test is not aborted.
Json J(std::string_view text) {
  auto v = json_text::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : Json();
}

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("orvan-config") {}
};

// Runs `check` on a thread with a 512 KiB stack (a small one, as threads of
// some programs have), then ends the process: with status 0 when `check`
// found nothing wrong, else with 1 after printing what it found.
[[noreturn]] void run_on_small_stack_and_exit(const std::function<std::string()>& check) {
  // Carries the check in and its verdict out across the void* argument of pthread_create. It lives
  // in this frame, which outlives the thread because of the join below.
  struct Call {
    const std::function<std::string()>* check;
    std::string problem;
  };
  Call call{&check, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Without this the thread would get the platform's default stack, which is often much larger. A
  // reader that recursed once per nesting level could then pass here and still crash on smaller
  // stacks.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create takes.
  auto trampoline = [](void* p) -> void* {
    auto* c = static_cast<Call*>(p);
    c->problem = (*c->check)();
    return nullptr;
  };
  // Status 2 keeps a failed thread creation from passing, since only exit code 0 counts as
  // success. _Exit leaves the child without running atexit handlers or static destructors.
  if (pthread_create(&thread, &attr, trampoline, &call) != 0) std::_Exit(2);
  pthread_join(thread, nullptr);
  if (!call.problem.empty()) {
    std::fputs(call.problem.c_str(), stderr);
    std::_Exit(1);
  }
  std::_Exit(0);
}

// The check runs in a child process, so that a stack overflow fails the
// test instead of ending the test runner.
void expect_fine_on_small_stack(const std::function<std::string()>& check) {
  // The empty pattern matches any stderr output, so only the exit status decides. A death by
  // signal, such as a stack overflow, is not an exit with code 0 and fails the case.
  EXPECT_EXIT(run_on_small_stack_and_exit(check), ::testing::ExitedWithCode(0), "");
}

// repeat("a", 3, ".") gives "a.a.a", with the separator only between pieces; n of 0 gives an empty
// string.
std::string repeat(std::string_view piece, std::size_t n, std::string_view separator = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

// ---------------------------------------------------------------- TOML

TEST(ConfigToml, ConvertsEveryValueType) {
  struct Case {
    const char* toml;
    const char* json;
  };
  // 1e-400 underflows and is expected as 0.0, while overflow to infinity is refused in the next
  // test. 0x10 comes out as 16. Each [[run]] appends a table, and [run.opts] attaches to the last
  // one appended, here the one named two.
  const Case cases[] = {
      {"", "{}"},
      {"s = 'lit'\nb = true\ni = -3\nu = 0x10\nf = 2.5\ne = 1e-400",
       R"({"b":true,"e":0.0,"f":2.5,"i":-3,"s":"lit","u":16})"},
      {"[b]\nz = 1\na = 2\n[a]\nx = [1, 'two', [3.0], {k = 'v'}]",
       R"({"a":{"x":[1,"two",[3.0],{"k":"v"}]},"b":{"a":2,"z":1}})"},
      {"[[run]]\nname = 'one'\n[[run]]\nname = 'two'\n[run.opts]\nfast = true",
       R"({"run":[{"name":"one"},{"name":"two","opts":{"fast":true}}]})"},
      // Datetimes: offset as written (Z, +00:00, -00:00, others), "T" between
      // date and time, fraction without trailing zeros, local forms bare.
      {"a = 1979-05-27T07:32:00Z\n"
       "b = 1979-05-27T07:32:00+00:00\n"
       "c = 1979-05-27 07:32:00.500-00:00\n"
       "d = 1979-05-27t07:32:00.999999z\n"
       "e = 1979-05-27T00:32:00-07:30\n"
       "f = 1979-05-27T07:32:00.000\n"
       "g = 1979-05-27\n"
       "h = 07:32:00.123456789\n",
       R"({"a":"1979-05-27T07:32:00Z","b":"1979-05-27T07:32:00+00:00","c":"1979-05-27T07:32:00.5-00:00",)"
       R"("d":"1979-05-27T07:32:00.999999Z","e":"1979-05-27T00:32:00-07:30","f":"1979-05-27T07:32:00",)"
       R"("g":"1979-05-27","h":"07:32:00.123456789"})"},
      // The offset is found after multi-byte text on the same line, in
      // arrays and inline tables, and after a byte order mark.
      {"t = { name = 'é€😀', at = 2020-01-01T00:00:00+00:00 }\n"
       "l = [\"ü\", 2020-01-01T00:00:00-00:00, 2020-01-01T00:00:00z]",
       R"({"l":["ü","2020-01-01T00:00:00-00:00","2020-01-01T00:00:00Z"],)"
       R"("t":{"at":"2020-01-01T00:00:00+00:00","name":"é€😀"}})"},
      {"\xEF\xBB\xBF" "x = 2020-01-01T00:00:00+00:00", R"({"x":"2020-01-01T00:00:00+00:00"})"},
  };
  // ASSERT stops at the first case that fails to parse, and prints the error's display text.
  for (const auto& c : cases) {
    auto r = config::parse_toml(c.toml);
    ASSERT_TRUE(r) << c.toml << "\n" << r.error().display();
    EXPECT_EQ(*r, J(c.json)) << c.toml;
  }
}

// Infinity and NaN have no JSON form, so they are refused as config errors. Syntax errors carry
// the "failed to parse TOML: " prefix instead. When a text has both, the syntax error is what gets
// reported. 9223372036854775808 is one past the int64 maximum and counts as a parse failure, not a
// float.
TEST(ConfigToml, RefusesNonFiniteFloatsAndSyntaxErrors) {
  struct Case {
    const char* toml;
    const char* message_start;
  };
  const Case cases[] = {
      {"f = nan", "config error: invalid float value"},
      {"[deep]\nlist = [1.0, -inf]", "config error: invalid float value"},
      {"t = { x = +inf }", "config error: invalid float value"},
      // Too large for a double: well-formed TOML whose value is infinite.
      {"f = 1e400", "config error: invalid float value"},
      {"f = -1_0.5e400\ng = 2", "config error: invalid float value"},
      {"a = [1e400, 1e999]", "config error: invalid float value"},
      // A syntax error after an overflowing float is still a syntax error.
      {"f = 1e400\nx = = 1", "config error: failed to parse TOML: "},
      {"x = = 1", "config error: failed to parse TOML: "},
      {"a = 1\na = 2", "config error: failed to parse TOML: "},
      {"i = 9223372036854775808", "config error: failed to parse TOML: "},
  };
  for (const auto& c : cases) {
    auto r = config::parse_toml(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(r.error().display().rfind(c.message_start, 0), 0u) << r.error().display();
  }
  // The parse message carries the location of the error.
  auto r = config::parse_toml("x = = 1");
  EXPECT_NE(r.error().message().find("line 1"), std::string::npos) << r.error().message();
}

TEST(ConfigToml, RefusesDocumentsNestedTooDeep) {
  // Every way a document nests, far beyond the limit and just past it, with
  // where the refusal points.
  struct Case {
    std::string toml;
    std::string message;  // empty: accepted
  };
  // 255 header components plus the key under the header reach exactly 256 levels, the limit. One
  // more key component or an array element goes past it.
  const std::string deep_header = repeat("a", 255, ".");
  // Arrays of tables hide a level per component: [[a.a]] under [[a]] is a
  // table in an array in a table in an array. The text check sees at most
  // 256 levels here, the tree has 510: the reader must cope, the conversion
  // refuses.
  std::string tables_in_arrays;
  for (std::size_t n = 1; n <= 255; ++n) tables_in_arrays += "[[" + repeat("a", n, ".") + "]]\n";
  const std::string kTooDeep = "exceeded maximum nesting depth of 256";
  // Columns count from 1. In "x = " followed by brackets, bracket k sits at column 4 + k, so
  // column 261 is the 257th. In the three-table case each "{" + 100 keys + " = " piece is 203
  // characters long, so the third table's key starts at column 4 + 2 × 203 + 2 = 412, where its
  // 100 components would go past the limit.
  const std::vector<Case> cases = {
      {repeat("a", 20000, ".") + " = 1", "Error while parsing key-value pair: " + kTooDeep + " at line 1, column 1"},
      {"x = 1\n[" + repeat("a", 20000, ".") + "]", "Error while parsing table header: " + kTooDeep + " at line 2, column 1"},
      {"[[" + repeat("'a'", 20000, " . ") + "]]", "Error while parsing table header: " + kTooDeep + " at line 1, column 1"},
      {"x = " + repeat("[", 20000) + repeat("]", 20000), "Error while parsing value: " + kTooDeep + " at line 1, column 261"},
      {"x = " + repeat("{a=", 20000) + "1" + repeat("}", 20000),
       "Error while parsing key-value pair: " + kTooDeep + " at line 1, column 771"},
      {"x = " + repeat("{" + repeat("a", 100, ".") + " = ", 3) + "1" + repeat("}", 3),
       "Error while parsing key-value pair: " + kTooDeep + " at line 1, column 412"},
      {"[" + deep_header + "]\n\"é\".b = 1", "Error while parsing key-value pair: " + kTooDeep + " at line 2, column 1"},
      {"[" + deep_header + "]\nb = [1]", "Error while parsing value: " + kTooDeep + " at line 2, column 6"},
      {tables_in_arrays, "Error while parsing table header: " + kTooDeep + " at line 129, column 1"},
      // At the limit: 256 levels in all.
      {"[" + deep_header + "]\nb = 1", ""},
      {"x = " + repeat("[", 255) + "1" + repeat("]", 255), ""},
      {"[" + repeat("a", 200, ".") + "]\nb = { c.d = " + repeat("[", 52) + "'x'" + repeat("]", 52) + " }", ""},
      // Brackets, braces and dots inside strings and comments do not nest.
      {"s = \"" + repeat("[{.", 300) + "\\\"\"\nm = '''\n" + repeat("[", 300) + "'''\n# " + repeat("[a.", 300) +
           "\n\"" + repeat(".", 300) + "\" = \"\"\"\n\\\"\"\" " + repeat("{", 300) + "\"\"\"\"\"\n" +
           "l = '" + repeat("[", 300) + "'",
       ""},
  };
  for (const auto& c : cases) {
    // The check returns an empty string when the case holds, and otherwise a description that the
    // child prints to stderr. Texts are cut to 80 characters because some of them are
    // 20000-component keys.
    expect_fine_on_small_stack([&c]() -> std::string {
      auto r = config::parse_toml(c.toml);
      if (c.message.empty()) return r ? "" : "refused: " + r.error().display();
      if (r) return "accepted: " + c.toml.substr(0, 80);
      if (r.error().kind() != CoreError::Kind::Config) return "not a config error";
      // display() adds "config error: " in front of message(), as the other tests show; here only
      // the message is matched.
      const std::string want = "failed to parse TOML: " + c.message;
      if (r.error().message().rfind(want, 0) != 0) return "message: " + r.error().message();
      return "";
    });
  }
}

// The same limit applies when the text comes from a file through load_toml.
TEST(ConfigToml, LoadTomlRefusesDeepDocumentsToo) {
  TempDir dir;
  const fs::path path = dir.path() / "deep.toml";
  // The temporary ofstream is flushed and closed at the end of this statement, before load_toml
  // reads the file.
  std::ofstream(path) << "[" << repeat("a", 20000, ".") << "]\n";
  expect_fine_on_small_stack([&path]() -> std::string {
    auto r = config::load_toml(path);
    if (r) return "accepted";
    return r.error().message().find("exceeded maximum nesting depth of 256") == std::string::npos
               ? "message: " + r.error().message()
               : "";
  });
}

// With no source text there is no "failed to parse TOML" prefix and no location, only the depth
// message.
TEST(ConfigToml, ConvertingADeepNodeIsRefused) {
  // A tree built in code never went through the check of the text.
  toml::table root;
  toml::table* t = &root;
  // emplace returns an (iterator, inserted) pair; ->second is the new node, and as_table gives a
  // pointer to it. The loop builds 300 nested tables.
  for (int i = 0; i < 300; ++i) t = t->emplace<toml::table>("a").first->second.as_table();
  auto r = config::toml_to_json(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "config error: exceeded maximum nesting depth of 256");
}

// A zero offset built in code has no spelling to keep, so it is written as "Z". A NaN double is
// refused, just as it is when it comes from text.
TEST(ConfigToml, ConvertsANodeWithoutItsSource) {
  toml::table t{{"at", toml::date_time{toml::date{2020, 1, 2}, toml::time{3, 4, 5}, toml::time_offset{}}},
                {"n", 1}};
  auto r = config::toml_to_json(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, J(R"({"at":"2020-01-02T03:04:05Z","n":1})"));
  EXPECT_FALSE(config::toml_to_json(toml::value<double>(std::nan(""))));
}

TEST(ConfigToml, LoadsFilesAndReportsReadFailures) {
  TempDir dir;
  std::ofstream(dir.path() / "ok.toml") << "[job]\nname = 'x'\n";
  // The byte \xe9 on its own is not valid UTF-8, so this file fails to read before any TOML
  // parsing starts.
  std::ofstream(dir.path() / "latin1.toml") << "name = '\xe9'\n";
  auto ok = config::load_toml(dir.path() / "ok.toml");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, J(R"({"job":{"name":"x"}})"));

  struct Case {
    fs::path path;
    const char* message;
  };
  // A missing file, a directory and invalid UTF-8 are each reported as a config error with the
  // exact message text.
  const Case cases[] = {
      {dir.path() / "missing.toml", "failed to read TOML file: No such file or directory (os error 2)"},
      {dir.path(), "failed to read TOML file: Is a directory (os error 21)"},
      {dir.path() / "latin1.toml", "failed to read TOML file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = config::load_toml(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Runs tests/tools/toml_peer.py over the corpus and compares with our reader.
TEST(ConfigToml, AgreesWithPythonTomllib) {
  const std::vector<std::string> corpus = {
      "title = \"TOML \\\"Example\\\"\\u00e9\"\nmulti = \"\"\"\nline one\\\n  still one\nline two\"\"\"\n"
      "raw = '''C:\\path\\n'''\n",
      "[owner]\nname = \"Tom\"\ndob = 1979-05-27T07:32:00-08:00\n"
      "[database]\nports = [ 8000, 8001, 8002 ]\nenabled = true\ntemp_targets = { cpu = 79.5, case = 72.0 }\n",
      "[servers.alpha]\nip = \"10.0.0.1\"\n[servers.beta]\nip = \"10.0.0.2\"\nrole = \"backend\"\n",
      "[[products]]\nname = \"Hammer\"\nsku = 738594937\n[[products]]\n[[products]]\nname = \"Nail\"\n"
      "color = \"gray\"\n[[products.parts]]\nid = 1\n",
      "utc = 1979-05-27T07:32:00Z\nzero = 1979-05-27T07:32:00+00:00\nneg = 1979-05-27T07:32:00.25-05:30\n"
      "local = 1979-05-27T07:32:00.000001\nspace = 1979-05-27 07:32:00\nday = 1979-05-27\nclock = 23:59:59.5\n",
      "ints = [+99, 42, 0, -17, 1_000, 0xDEAD_beef, 0o755, 0b1101, 9223372036854775807, -9223372036854775808]\n"
      "floats = [+1.0, 3.1415, -0.01, 5e+22, 1e06, -2E-2, 6.626e-34, 224_617.445_991, -0.0, 1e-400]\n",
      "a.b.c = 1\na.\"quoted.key\" = 2\n'lit' = 3\n\"\" = 4\n[x.y]\nz = [[1, 2], [\"a\", \"b\"], []]\n",
      "nested = { a = { b = { c = [ { d = 1 }, { e = 2.5 } ] } } }\nempty = {}\n",
  };
  const auto root = utils::repo_root();
  ASSERT_TRUE(root);
  const fs::path script = *root / "tests" / "tools" / "toml_peer.py";
  ASSERT_TRUE(fs::exists(script)) << script;

  TempDir dir;
  // Every path is put in single quotes for the shell that popen starts.
  std::string command = "python3 '" + script.string() + "'";
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const fs::path p = dir.path() / (std::to_string(i) + ".toml");
    std::ofstream(p, std::ios::binary) << corpus[i];
    command += " '" + p.string() + "'";
  }
  // Stderr is discarded, so the pipe carries only the peer's JSON lines.
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  // 127 is the shell's status for a command it cannot find. A status of 77 is also taken to mean
  // the peer cannot run, so the test is skipped rather than failed.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127)) {
    GTEST_SKIP() << "python3 with tomllib is not available";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  // tomllib does not say how a zero offset was written: compare with "Z".
  auto zero_offsets_as_z = [](Json v, auto& self) -> Json {
    if (v.is_object() || v.is_array()) {
      // v is a by-value copy, so the rewritten copy is returned and the caller's tree is left
      // alone.
      for (auto& item : v) item = self(item, self);
    } else if (v.is_string()) {
      std::string s = v.get<std::string>();
      for (const char* z : {"+00:00", "-00:00"}) {
        if (s.size() > 19 && s[10] == 'T' && s.ends_with(z)) s = s.substr(0, s.size() - 6) + "Z";
      }
      v = s;
    }
    return v;
  };
  std::size_t line_start = 0;
  // The peer prints one line per document, in corpus order; line_start advances past each newline.
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::size_t nl = out.find('\n', line_start);
    ASSERT_NE(nl, std::string::npos) << "peer printed " << i << " documents";
    const Json peer = J(std::string_view(out).substr(line_start, nl - line_start));
    line_start = nl + 1;
    auto ours = config::parse_toml(corpus[i]);
    ASSERT_TRUE(ours) << corpus[i] << "\n" << ours.error().display();
    EXPECT_EQ(zero_offsets_as_z(*ours, zero_offsets_as_z), peer)
        << corpus[i] << "\nours: " << json_text::dump_compact(*ours) << "\npeer: " << json_text::dump_compact(peer);
  }
}

// ------------------------------------------------------ merging trees

TEST(ConfigMerge, DeepMergeMergesObjectsAndReplacesEverythingElse) {
  struct Case {
    const char* base;
    const char* overrides;
    const char* want;
  };
  // Objects merge key by key at every depth. Any other override value, including null, an array or
  // a non-object root, replaces the base value whole.
  const Case cases[] = {
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":3}})", R"({"a":{"b":3,"c":2}})"},
      {R"({"a":{"b":1,"c":2}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":{"b":1}})", R"({"z":{"y":[1]}})", R"({"a":{"b":1},"z":{"y":[1]}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},      // arrays are never concatenated
      {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1})", R"([1,2])", R"([1,2])"},                 // non-object overrides replace
      {R"(7)", R"({"a":1})", R"({"a":1})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":{"e":3}}}})", R"({"a":{"b":{"c":1,"d":{"e":3}}}})"},
  };
  for (const auto& c : cases) {
    Json base = J(c.base);
    config::deep_merge(base, J(c.overrides));
    EXPECT_EQ(base, J(c.want)) << c.base << " <- " << c.overrides;
  }
}

TEST(ConfigMerge, DeepUpdateExpandsDottedKeys) {
  struct Case {
    const char* base;
    const char* updates;
    const char* want;
  };
  // Each dotted key is split on "." and expanded into nested objects, and any non-object value on
  // the way is replaced. Keys inside nested update objects expand relative to their own level. An
  // update that is not an object changes nothing, but a non-object base is turned into an object
  // before the update is applied.
  const Case cases[] = {
      {R"({})", R"({"a.b.c":1})", R"({"a":{"b":{"c":1}}})"},
      {R"({"a":7})", R"({"a.b.c":1})", R"({"a":{"b":{"c":1}}})"},  // a non-object step is replaced
      {R"({"a":{"x":1}})", R"({"a.y":2})", R"({"a":{"x":1,"y":2}})"},
      {R"({"a":{"b":{"x":1}}})", R"({"a.b":{"y":2}})", R"({"a":{"b":{"x":1,"y":2}}})"},
      {R"({"a":{"b":{"x":1}}})", R"({"a.b":3})", R"({"a":{"b":3}})"},
      {R"({"a":{"b":{"x":1}}})", R"({"a":{"b.y":2}})", R"({"a":{"b":{"x":1,"y":2}}})"},  // relative to its level
      {R"({"a":1})", R"({"a..b":2})", R"({"a":{"":{"b":2}}})"},     // empty pieces are keys
      {R"({"a":{"k":1}})", R"({"a":{"z":2},"a.k":3})", R"({"a":{"k":3,"z":2}})"},  // "a" before "a.k"
      {R"({"a":1})", R"([1])", R"({"a":1})"},                      // non-object updates: nothing
      {R"({"a":1})", R"(null)", R"({"a":1})"},
      {R"([1,2])", R"({"a":1})", R"({"a":1})"},                    // non-object base becomes an object
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
  };
  for (const auto& c : cases) {
    Json base = J(c.base);
    ASSERT_TRUE(config::deep_update(base, J(c.updates))) << c.updates;
    EXPECT_EQ(base, J(c.want)) << c.base << " <- " << c.updates;
  }
}

TEST(ConfigMerge, DeepUpdateRefusesDottedKeysThatNestTooDeep) {
  struct Case {
    Json updates;
    bool refused;
  };
  // The key "x." followed by 200 components is 201 levels below its object. Under 55 dotted prefix
  // components that makes 256 levels, which is accepted; under 56 it is refused.
  Json nested = Json::object();
  nested["x." + repeat("a", 200, ".")] = 1;  // 201 levels below its object
  Json deep_plain = 1;
  // 300 plain nested objects are accepted, because without dotted keys an update adds no depth
  // beyond its own.
  for (int i = 0; i < 300; ++i) deep_plain = Json{{"a", std::move(deep_plain)}};
  const std::vector<Case> cases = {
      {Json{{repeat("a", 20000, "."), 1}}, true},
      {Json{{repeat("a", 257, "."), 1}}, true},
      {Json{{repeat("a", 256, "."), 1}}, false},
      {Json{{repeat("p", 55, "."), nested}}, false},  // 55 + 201 = 256
      {Json{{repeat("p", 56, "."), nested}}, true},
      {deep_plain, false},  // without dotted keys an update nests no deeper than itself
  };
  for (const auto& c : cases) {
    expect_fine_on_small_stack([&c]() -> std::string {
      Json base = J(R"({"keep":{"a":1}})");
      const Json before = base;
      auto r = config::deep_update(base, c.updates);
      if (r.ok() == c.refused) return r ? "accepted" : "refused: " + r.error().display();
      // A refused update must leave the base exactly as it was, with nothing partly applied.
      if (!r && base != before) return "base changed";
      if (!r && r.error().display().rfind("config error: exceeded maximum nesting depth of 256 with the dotted key \"", 0) != 0)
        return "message: " + r.error().display();
      return "";
    });
  }
  Json base = Json::object();
  // The message quotes only the first 20 components of the key ("k." repeated 20 times), followed
  // by "...".
  auto r = config::deep_update(base, Json{{repeat("k", 20000, "."), 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "exceeded maximum nesting depth of 256 with the dotted key \"" + repeat("k.", 20) + "...\"");
}

TEST(ConfigMerge, ValidateOverridesNamesTheFirstUnknownKey) {
  struct Case {
    const char* base;
    const char* overrides;
    std::optional<std::string> prefix;
    std::optional<std::string> unknown;
  };
  // The reported key is the first unknown one, found depth-first in the order the overrides' keys
  // come. Path pieces are joined with "." and put after the prefix when one is given. Dotted
  // override keys are taken literally, arrays are not examined, and a non-object base accepts
  // anything.
  const Case cases[] = {
      {R"({"a":{"b":1}})", R"({"a":{"x":1}})", std::nullopt, "a.x"},
      {R"({"a":{"b":1}})", R"({"a":3})", std::nullopt, std::nullopt},
      {R"({"a":{"b":1}})", R"({})", std::nullopt, std::nullopt},
      {R"({"a":{"b":1},"c":2})", R"({"z":1,"a":{"q":1}})", std::nullopt, "a.q"},  // key order, depth first
      {R"({"a":1})", R"({"a.b":1})", std::nullopt, "a.b"},                         // dotted keys are literal
      {R"({"a":[{"b":1}]})", R"({"a":[{"zzz":1}]})", std::nullopt, std::nullopt},  // arrays are not examined
      {R"({"a":1})", R"({"b":1})", "root", "root.b"},
      {R"([1])", R"({"b":1})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> prefix;
    // The view points into the case's string, which outlives the call.
    if (c.prefix) prefix = *c.prefix;
    auto r = config::validate_overrides(J(c.base), J(c.overrides), prefix);
    EXPECT_EQ(r.ok(), !c.unknown) << c.overrides;
    if (!r && c.unknown) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
      EXPECT_EQ(r.error().message(), "unknown config key: " + *c.unknown);
    }
  }
}

// ------------------------------------------------------ setting sources

TEST(ConfigResolve, TakesTheFirstNonBlankSource) {
  using O = std::optional<std::string_view>;
  struct Case {
    O cli, env, config, dflt;
    std::optional<std::string> value, cli_value, config_value;
    bool overrides;
  };
  // Sources are tried in the order cli, env, config, default, and blank ones are skipped; the
  // ideographic space U+3000 also counts as blank. Values come back trimmed. cli_overrides_config
  // is set only when the trimmed cli and config values are both present and differ.
  const Case cases[] = {
      {"  ", "e", O{}, O{}, "e", std::nullopt, std::nullopt, false},
      {"x", O{}, "y", O{}, "x", "x", "y", true},
      {"x", O{}, "x", O{}, "x", "x", "x", false},
      {" x\t", O{}, "x", O{}, "x", "x", "x", false},  // compared after trimming
      {O{}, O{}, O{}, O{}, std::nullopt, std::nullopt, std::nullopt, false},
      {O{}, "\u3000", " c ", "d", "c", std::nullopt, "c", false},
      {O{}, O{}, "", " d ", "d", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = config::resolve_config_value(c.cli, c.env, c.config, c.dflt);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.cli_value, c.cli_value);
    EXPECT_EQ(r.config_value, c.config_value);
    EXPECT_EQ(r.cli_overrides_config, c.overrides);
  }
}

TEST(ConfigCore, DefaultsComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> backend, api_key;
    std::optional<std::string> want_url;  // none: the resolved backend base
    std::optional<std::string> want_key;
  };
  // The backend URL is taken untrimmed unless it is blank, in which case urls::backend_url_base()
  // is used. The API key is used whenever it is present, even when empty. The remaining fields are
  // constants that do not depend on the environment.
  const Case cases[] = {
      {"  ", "", std::nullopt, ""},                       // blank URL falls back; empty key is present
      {" https://b.example ", std::nullopt, " https://b.example ", std::nullopt},  // used untrimmed
      {std::nullopt, "sk-1", std::nullopt, "sk-1"},
  };
  for (const auto& c : cases) {
    ScopedEnv backend("ORVAN_BACKEND_URL", c.backend);
    ScopedEnv key("ORVAN_API_KEY", c.api_key);
    const config::CoreConfig cfg = config::CoreConfig::defaults();
    EXPECT_EQ(cfg.backend_url, c.want_url.value_or(urls::backend_url_base()));
    EXPECT_EQ(cfg.api_key, c.want_key);
    EXPECT_EQ(cfg.user_agent, "orvan-core/0.1");
    EXPECT_EQ(cfg.timeout_ms, 30000u);
    EXPECT_EQ(cfg.max_retries, 3u);
  }
}

}  // namespace
