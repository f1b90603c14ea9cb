/*
 * Checks how map_core_err turns each CoreError into a Python exception object made from the
 * classes of an error package that py_env::use_fake_errors or use_package_dir installs. The
 * classes in kRecording keep their constructor arguments, so each variant's class and arguments
 * can be compared as text. The tests also cover building a payment error through from_http_error.
 * If the package, a class or a constructor fails, the result is a plain ValueError carrying the
 * error's display text. KeyboardInterrupt and SystemExit are kept pending with a null result. Each
 * test installs its kit first and calls py_env::forget_kit at the end, so the next test loads its
 * own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/frame.hpp"
#include "py_env.hpp"

namespace {

using frame::Ref;

// Classes that record the positional arguments they were called with.
constexpr const char* kRecording = R"(
class _Recording(Exception):
    def __init__(self, *args):
        super().__init__(*args)
        self.recorded = args

class OrvanError(_Recording): pass
class ValidationError(_Recording): pass
class AuthenticationError(_Recording): pass
class ConfigError(_Recording): pass
class TimeoutError(_Recording): pass
class JobError(_Recording): pass
class UsageLimitError(_Recording): pass
class HTTPError(_Recording): pass

class PaymentRequiredError(_Recording):
    @classmethod
    def from_http_error(cls, error):
        made = cls(error)
        made.source = error
        return made
)";

// Only the retry delay varies. current and limit are the integer 10, yet the expected strings show
// 10.0, so they are passed on as floats.
UsageLimitInfo usage(std::optional<std::int64_t> retry) {
  UsageLimitInfo u;
  u.message = "too many";
  u.api = "jobs";
  u.current = 10;
  u.limit = 10;
  u.tier = "free";
  u.retry_after_seconds = retry;
  u.upgrade_url = "https://up";
  return u;
}

// (class name, recorded arguments) of the exception made for `e`.
std::string mapped(const CoreError& e, const char* expr = "(type(e).__name__, e.recorded)") {
  // map_core_err returns a new reference, or null with an error set.
  Ref exc = Ref::steal(frame::map_core_err(e));
  EXPECT_TRUE(exc) << py_env::take_error();
  // An empty string never matches an expected value, so a null result fails the comparison as well
  // as the check above.
  if (!exc) return "";
  return py_env::eval(expr, {{"e", exc.get()}});
}

struct Case {
  CoreError error;
  std::string expected;
};

TEST(FrameMapCoreErr, EveryVariantCallsItsClassWithItsArguments) {
  // With the recording classes, each expected tuple is exactly what the constructor received.
  py_env::use_fake_errors(kRecording);
  // Four variants share ValidationError, and internal maps to OrvanError. A transport HTTP error
  // has status 0 (or its own code, 503) and an empty URL. A response's body is also passed parsed
  // as the fifth argument only when it is whole JSON; "<html>" and the cut-off body give None. A
  // job error is turned into one "Job {id} failed: {message}" string, and its code "E42" is not
  // passed.
  const std::vector<Case> cases = {
      {CoreError::invalid_input("unsupported scheme: ftp"), "('ValidationError', ('unsupported scheme: ftp',))"},
      {CoreError::url_parse("empty host"), "('ValidationError', ('empty host',))"},
      {CoreError::validation("Model identifier cannot be empty"),
       "('ValidationError', ('Model identifier cannot be empty',))"},
      {CoreError::protocol("bad frame"), "('ValidationError', ('bad frame',))"},
      {CoreError::authentication("no key"), "('AuthenticationError', ('no key',))"},
      {CoreError::config("missing"), "('ConfigError', ('missing',))"},
      {CoreError::timeout("slow"), "('TimeoutError', ('slow',))"},
      {CoreError::internal("broken"), "('OrvanError', ('broken',))"},
      {CoreError::http("connection refused"), "('HTTPError', (0, '', 'connection refused', None, None))"},
      {CoreError::http(HttpTransportError{"reset", 503}), "('HTTPError', (503, '', 'reset', None, None))"},
      {CoreError::http_response(HttpErrorInfo{404, "http://h/x", "Not Found", std::string(R"({"b":[1,2.5],"a":null})")}),
       "('HTTPError', (404, 'http://h/x', 'Not Found', '{\"b\":[1,2.5],\"a\":null}', {'a': None, 'b': [1, 2.5]}))"},
      {CoreError::http_response(HttpErrorInfo{500, "http://h/y", "Oops", std::string("<html>")}),
       "('HTTPError', (500, 'http://h/y', 'Oops', '<html>', None))"},
      {CoreError::http_response(HttpErrorInfo{500, "http://h/y", "Oops", std::string(R"({"cut":)")}),
       "('HTTPError', (500, 'http://h/y', 'Oops', '{\"cut\":', None))"},
      {CoreError::http_response(HttpErrorInfo{409, "u", "m", std::nullopt}), "('HTTPError', (409, 'u', 'm', None, None))"},
      {CoreError::usage_limit(usage(std::nullopt)),
       "('UsageLimitError', ('too many', 'jobs', 10.0, 10.0, 'free', None, 'https://up'))"},
      {CoreError::usage_limit(usage(30)),
       "('UsageLimitError', ('too many', 'jobs', 10.0, 10.0, 'free', 30, 'https://up'))"},
      {CoreError::job(JobErrorInfo{"j1", "it broke", std::string("E42")}), "('JobError', ('Job j1 failed: it broke',))"},
  };
  // The display text labels a failing case.
  for (const Case& c : cases) EXPECT_EQ(mapped(c.error), c.expected) << c.error.display();
  py_env::forget_kit();
}

TEST(FrameMapCoreErr, PaymentRequiredIsBuiltFromTheHttpError) {
  const CoreError e = CoreError::http_response(HttpErrorInfo{402, "http://h/pay", "Payment Required", std::string("{}")});

  py_env::use_fake_errors(kRecording);
  // from_http_error receives the HTTPError that was built first with all five arguments. Here the
  // parsed "{}" body is {}.
  EXPECT_EQ(mapped(e, "(type(e).__name__, type(e.source).__name__, e.source.recorded)"),
            "('PaymentRequiredError', 'HTTPError', (402, 'http://h/pay', 'Payment Required', '{}', {}))");

  // Without from_http_error, or when it raises, the plain HTTPError.
  py_env::use_fake_errors(std::string(kRecording) + "del PaymentRequiredError.from_http_error\n");
  // With from_http_error deleted, the plain HTTPError is used.
  EXPECT_EQ(mapped(e), "('HTTPError', (402, 'http://h/pay', 'Payment Required', '{}', {}))");
  py_env::use_fake_errors(std::string(kRecording) +
                          "def _boom(cls, error): raise RuntimeError('no')\n"
                          "PaymentRequiredError.from_http_error = classmethod(_boom)\n");
  // A RuntimeError from from_http_error also falls back to the HTTPError.
  EXPECT_EQ(mapped(e), "('HTTPError', (402, 'http://h/pay', 'Payment Required', '{}', {}))");
  // That RuntimeError is cleared and not left pending.
  EXPECT_FALSE(PyErr_Occurred());

  // Whatever from_http_error returns is the exception.
  py_env::use_fake_errors(std::string(kRecording) + "PaymentRequiredError.from_http_error = classmethod(lambda cls, e: 7)\n");
  // The return value is used as it is, even the int 7.
  EXPECT_EQ(mapped(e, "e"), "7");
  py_env::forget_kit();
}

TEST(FrameMapCoreErr, FallsBackToValueErrorWithTheFullDisplayText) {
  // One variant of each kind that builds its arguments differently, each of which must take the
  // same fallback.
  const std::vector<CoreError> errors = {
      CoreError::authentication("no key"),
      CoreError::timeout("slow"),
      CoreError::http("refused"),
      CoreError::http_response(HttpErrorInfo{402, "u", "m", std::nullopt}),
      CoreError::job(JobErrorInfo{"j", "m", std::string("c")}),
      CoreError::usage_limit(usage(1)),
  };
  // None for __cause__ and __context__ means the failure inside the kit is not chained onto the
  // ValueError.
  const char* expr = "(type(e).__name__, e.args, e.__cause__, e.__context__)";
  auto expect_fallback = [&](const std::string& why) {
    for (const CoreError& err : errors) {
      // The only argument is the error's display text. It is rendered through the same eval path
      // so that its quoting matches.
      EXPECT_EQ(mapped(err, expr), "('ValueError', (" + py_env::eval("t", {{"t", Ref::steal(frame::to_py(err.display())).get()}}) + ",), None, None)")
          << why << ": " << err.display();
      EXPECT_FALSE(PyErr_Occurred());
    }
  };

  // Python raises ImportError when importing a module whose sys.modules entry is None.
  py_env::exec("sys.modules['orvan_ai'] = None\n");  // the package is absent
  expect_fallback("no package");
  py_env::forget_kit();

  py_env::use_fake_errors("raise ImportError('broken kit')\n");
  expect_fallback("import fails");
  py_env::use_fake_errors("x = 1\n");
  expect_fallback("classes missing");
  // Every class demands eight arguments, so every call raises TypeError, whatever the variant
  // passes.
  py_env::use_fake_errors(
      "class _Two(Exception):\n    def __init__(self, a, b, c, d, e, f, g, h): pass\n"
      "OrvanError = ValidationError = AuthenticationError = ConfigError = TimeoutError = JobError = _Two\n"
      "UsageLimitError = HTTPError = PaymentRequiredError = _Two\n");
  expect_fallback("constructors refuse the arguments");
  py_env::forget_kit();
}

TEST(FrameMapCoreErr, AnExceptionThatIsNoExceptionIsKept) {
  // Ctrl-C seen while the kit's code ran (or an exit) wins over the error;
  // it is neither dropped nor turned into the ValueError fallback.
  const CoreError pay = CoreError::http_response(HttpErrorInfo{402, "u", "m", std::nullopt});
  struct Kept {
    std::string kit_source;
    CoreError error;
    std::string expected;
  };
  // A KeyboardInterrupt or SystemExit raised during the kit's import, a class call or
  // from_http_error.
  const std::vector<Kept> cases = {
      {"raise KeyboardInterrupt('import')\n", CoreError::config("c"), "KeyboardInterrupt: import"},
      {std::string(kRecording) + "def _stop(*a): raise KeyboardInterrupt('class')\nConfigError = _stop\n",
       CoreError::config("c"), "KeyboardInterrupt: class"},
      {std::string(kRecording) + "def _stop(*a): raise SystemExit('class')\nHTTPError = _stop\n", pay,
       "SystemExit: class"},
      {std::string(kRecording) +
           "def _stop(cls, e): raise KeyboardInterrupt('from_http_error')\n"
           "PaymentRequiredError.from_http_error = classmethod(_stop)\n",
       pay, "KeyboardInterrupt: from_http_error"},
  };
  for (const Kept& c : cases) {
    py_env::use_fake_errors(c.kit_source);
    // Null with that exception left pending, not the ValueError fallback.
    EXPECT_EQ(frame::map_core_err(c.error), nullptr);
    EXPECT_EQ(py_env::take_error(), c.expected);
    py_env::forget_kit();
  }
}

TEST(FrameMapCoreErr, OneMissingClassAffectsOnlyItsVariant) {
  py_env::use_fake_errors(std::string(kRecording) + "del ConfigError\n");
  // Only the config variant falls back, with its display text "config error: c". The timeout class
  // is still found and used.
  EXPECT_EQ(mapped(CoreError::config("c"), "(type(e).__name__, e.args)"), "('ValueError', ('config error: c',))");
  EXPECT_EQ(mapped(CoreError::timeout("t")), "('TimeoutError', ('t',))");
  py_env::forget_kit();
}

TEST(FrameMapCoreErr, WorksWithTheStandInKit) {
  // Loads the package from the ORVAN_KIT_PYTHON_DIR directory instead of from inline source.
  py_env::use_package_dir(ORVAN_KIT_PYTHON_DIR);
  const std::vector<Case> cases = {
      {CoreError::validation("v"), "('orvan_ai.core.errors', 'ValidationError', 'v')"},
      {CoreError::timeout("t"), "('orvan_ai.core.errors', 'TimeoutError', 't')"},
      {CoreError::internal("i"), "('orvan_ai.core.errors', 'OrvanError', 'i')"},
      {CoreError::job(JobErrorInfo{"j", "m", std::nullopt}), "('orvan_ai.core.errors', 'JobError', 'Job j failed: m')"},
      {CoreError::usage_limit(usage(3)), "('orvan_ai.core.errors', 'UsageLimitError', 'too many')"},
  };
  // The exceptions come from orvan_ai.core.errors, and str(e) shows the first argument: "too many"
  // for a usage limit.
  const char* expr = "(type(e).__module__, type(e).__name__, str(e))";
  for (const Case& c : cases) EXPECT_EQ(mapped(c.error, expr), c.expected);

  const CoreError pay = CoreError::http_response(HttpErrorInfo{402, "http://h", "m", std::string(R"({"x":1})")});
  // status and detail are attributes here, and detail is the parsed body {"x":1}.
  EXPECT_EQ(mapped(pay, "(type(e).__name__, e.status, e.detail, isinstance(e, Exception))"),
            "('PaymentRequiredError', 402, {'x': 1}, True)");
  const CoreError refused = CoreError::http("refused");
  // A transport error has status 0 and an empty URL.
  EXPECT_EQ(mapped(refused, "(type(e).__name__, e.status, e.url, e.message)"), "('HTTPError', 0, '', 'refused')");
  py_env::forget_kit();
}

TEST(FrameMapCoreErr, RaisingSetsTheMappedException) {
  py_env::use_fake_errors(kRecording);
  try {
    // raise_core_err sets the mapped exception and throws PyErrSet; returning normally fails the
    // test.
    frame::raise_core_err(CoreError::config("c"));
    FAIL() << "no throw";
  } catch (const frame::PyErrSet&) {
  }
  EXPECT_EQ(py_env::take_error(), "ConfigError: c");

  // ConfigError now returns a str, so raising it cannot work.
  py_env::use_fake_errors(std::string(kRecording) + "ConfigError = lambda *a: 'not an exception'\n");
  try {
    frame::raise_core_err(CoreError::config("c"));
  } catch (const frame::PyErrSet&) {
  }
  // The pending error is Python's own TypeError from raising a non-exception, not the mapped
  // value.
  EXPECT_EQ(py_env::take_error(), "TypeError: exceptions must derive from BaseException");
  py_env::forget_kit();
}

}  // namespace
