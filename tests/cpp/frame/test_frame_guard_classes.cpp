/*
 * Checks that frame::guard turns any C++ failure escaping an entry body into the process-wide
 * InternalFailure exception and reports it on stderr, while Python errors raised through frame
 * pass through unchanged. It then registers three small C++ structs as Python classes through
 * frame::class_type, whose static Method, Property and Slot tables supply the methods, attributes
 * and type slots, and whose construct(Args&), when present, serves as __new__. Every method,
 * property and slot takes a Shared or Exclusive borrow on the instance, and the tests call back
 * into Python to show that conflicting borrows are refused and always released. bind_probes and
 * then bind_classes put the callables and types into py_env before any expression is evaluated,
 * and each check compares the evaluated expression's text with an expected string.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "frame/classes.hpp"
#include "frame/frame.hpp"
#include "py_env.hpp"
#include "py_http.hpp"

namespace {

using frame::Ref;

// Python-callables that fail inside the guard, as an entry body would.
PyObject* throw_std(PyObject*, PyObject*) {
  // A standard exception's what() becomes the InternalFailure argument and the stderr message.
  return frame::guard("probe_std()", []() -> PyObject* { throw std::out_of_range("vector index 7 out of range"); });
}
PyObject* throw_located(PyObject*, PyObject*) {
  // InternalFailure records where it was thrown, and the stderr line includes that location after
  // the entry name.
  return frame::guard("probe_located()", []() -> PyObject* { throw frame::InternalFailure("state lost"); });
}
PyObject* throw_other(PyObject*, PyObject*) {
  // A thrown value that is not an exception has no text, so guard falls back to a fixed message.
  return frame::guard("probe_other()", []() -> PyObject* { throw 42; });
}
// The KeyError set before the throw is not what the caller sees; the expected outcome is
// InternalFailure carrying the C++ message.
PyObject* throw_with_error_set(PyObject*, PyObject*) {
  return frame::guard("probe_pending()", []() -> PyObject* {
    PyErr_SetString(PyExc_KeyError, "pending");
    throw std::runtime_error("after a Python error");
  });
}
// A pending KeyboardInterrupt wins over the failure and reaches the caller, but the stderr line is
// still written.
PyObject* throw_with_interrupt_set(PyObject*, PyObject*) {
  return frame::guard("probe_interrupted()", []() -> PyObject* {
    PyErr_SetString(PyExc_KeyboardInterrupt, "pending");
    throw std::runtime_error("after Ctrl-C");
  });
}
PyObject* signal_error(PyObject*, PyObject*) {
  // frame::raise leaves the LookupError as the call's exception; the expected outcome shows a
  // plain Exception and nothing on stderr.
  return frame::guard("probe_pyerr()", []() -> PyObject* { frame::raise(PyExc_LookupError, "plain error"); });
}

// PyCFunction_New keeps a pointer to its PyMethodDef, so the definitions live in static storage
// for as long as the functions can be called.
PyMethodDef g_probes[] = {
    {"throw_std", &throw_std, METH_NOARGS, nullptr},
    {"throw_located", &throw_located, METH_NOARGS, nullptr},
    {"throw_other", &throw_other, METH_NOARGS, nullptr},
    {"throw_with_error_set", &throw_with_error_set, METH_NOARGS, nullptr},
    {"throw_with_interrupt_set", &throw_with_interrupt_set, METH_NOARGS, nullptr},
    {"signal_error", &signal_error, METH_NOARGS, nullptr},
};

void bind_probes() {
  for (PyMethodDef& def : g_probes) {
    Ref f = Ref::steal(PyCFunction_New(&def, nullptr));
    // Each function is exposed under its ml_name, and the local reference is dropped once
    // py_env::set has stored it.
    py_env::set(def.ml_name, f.get());
  }
  // Ordinary exceptions come back as ('Exception', class name, text); anything outside Exception
  // falls to the outer handler, which reports the module-qualified class, whether it derives
  // directly from BaseException, and its args.
  py_env::exec(
      "def outcome(f):\n"
      "    try:\n"
      "        try:\n"
      "            f()\n"
      "            return 'returned'\n"
      "        except Exception as e:\n"
      "            return ('Exception', type(e).__name__, str(e))\n"
      "    except BaseException as e:\n"
      "        t = type(e)\n"
      "        return (t.__module__ + '.' + t.__name__, t.__bases__ == (BaseException,), e.args)\n");
}

TEST(FrameGuard, TurnsCppFailuresIntoTheInternalFailureException) {
  bind_probes();
  const struct {
    const char* probe;
    std::string outcome;
    std::string stderr_text;
  } cases[] = {
      {"throw_std", "('orvan_ai_py.InternalFailure', True, ('vector index 7 out of range',))",
       "orvan_ai_py: internal failure in probe_std(): vector index 7 out of range\n"},
      {"throw_other", "('orvan_ai_py.InternalFailure', True, ('native code failed without a message',))",
       "orvan_ai_py: internal failure in probe_other(): native code failed without a message\n"},
      {"throw_with_error_set", "('orvan_ai_py.InternalFailure', True, ('after a Python error',))",
       "orvan_ai_py: internal failure in probe_pending(): after a Python error\n"},
      // Ctrl-C (or an exit) left pending still leaves the call; the failure
      // is reported all the same.
      {"throw_with_interrupt_set", "('builtins.KeyboardInterrupt', True, ('pending',))",
       "orvan_ai_py: internal failure in probe_interrupted(): after Ctrl-C\n"},
      {"signal_error", "('Exception', 'LookupError', 'plain error')", ""},
  };
  for (const auto& c : cases) {
    // Capturing around each call ties the stderr text to a single probe; an empty expectation
    // asserts guard printed nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(py_env::eval(std::string("outcome(") + c.probe + ")"), c.outcome) << c.probe;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.probe;
  }

  testing::internal::CaptureStderr();
  EXPECT_EQ(py_env::eval("outcome(throw_located)"), "('orvan_ai_py.InternalFailure', True, ('state lost',))");
  const std::string located = testing::internal::GetCapturedStderr();
  // Only fragments are checked, because the remaining location text is not fixed by this test.
  EXPECT_NE(located.find("probe_located() ("), std::string::npos) << located;
  EXPECT_NE(located.find("test_frame_guard_classes.cpp:"), std::string::npos) << located;

  // One class for the process, and the interpreter carries on.
  EXPECT_EQ(py_env::eval("outcome(lambda: 1 + 1)"), "'returned'");
  // Repeated calls return the same type object, so one InternalFailure class serves the whole
  // process.
  PyObject* type = frame::internal_failure_type();
  EXPECT_EQ(type, frame::internal_failure_type());
  EXPECT_FALSE(PyErr_Occurred());
}

// ---------------------------------------------------------------------------
// Classes. The test types borrow real rows of the registration table for
// their constructor signatures; they exist only in this test program.

struct LeaseProbe {
  // The type takes this name, and its constructor signature comes from the registration table row
  // of the same name, as TypesLookLikeTheRegistrationSays expects.
  static constexpr const char* kPythonName = "LeaseClient";  // "(api_key, backend_url=None, timeout_s=None)"
  std::string key;
  long counter = 0;

  static LeaseProbe construct(frame::Args& a) {
    LeaseProbe p;
    // Indexes follow the row signature (api_key, backend_url, timeout_s); a non-string api_key is
    // refused with a conversion TypeError.
    p.key = std::string(frame::str_arg(a, 0));
    (void)frame::opt_str_arg(a, 1);
    // timeout_s is read as int32, so 2**40 raises OverflowError, and None or omission leaves the
    // counter at 0; timeout_s=4 makes get() return 4.
    p.counter = frame::opt_int_arg<std::int32_t>(a, 2).value_or(0);
    return p;
  }

  static PyObject* get(LeaseProbe& self, frame::Args&) { return PyLong_FromLong(self.counter); }
  static PyObject* bump(LeaseProbe& self, frame::Args& a) {
    // A missing `by` is filled from the signature default, so bump() on a counter of 3 returns 4.
    self.counter += frame::int_arg<std::int32_t>(a, 0);
    return PyLong_FromLong(self.counter);
  }
  // Calls back into Python while holding the object.
  static PyObject* read_calling(LeaseProbe&, frame::Args& a) { return PyObject_CallNoArgs(a[0]); }
  static PyObject* write_calling(LeaseProbe&, frame::Args& a) { return PyObject_CallNoArgs(a[0]); }
  // The failure escapes with the Exclusive borrow held; a later bump() still succeeds, showing the
  // borrow was released on this path.
  static PyObject* fail(LeaseProbe&, frame::Args&) { throw std::logic_error("broken"); }

  // Each Method pairs a Python name and a text signature, whose $self is not counted when binding,
  // with the access the call takes on the instance.
  static constexpr frame::Method<LeaseProbe> kGet{"get", "($self)", frame::Access::Shared, &get};
  static constexpr frame::Method<LeaseProbe> kBump{"bump", "($self, by=1)", frame::Access::Exclusive, &bump};
  static constexpr frame::Method<LeaseProbe> kReadCalling{"read_calling", "($self, callback)", frame::Access::Shared,
                                                          &read_calling};
  static constexpr frame::Method<LeaseProbe> kWriteCalling{"write_calling", "($self, callback)",
                                                           frame::Access::Exclusive, &write_calling};
  static constexpr frame::Method<LeaseProbe> kFail{"fail", "($self)", frame::Access::Exclusive, &fail};

  static std::vector<PyMethodDef> methods() {
    // frame::method takes each Method as a template argument, which is why every Method is a
    // static constexpr member.
    return {frame::method<kGet>(), frame::method<kBump>(), frame::method<kReadCalling>(),
            frame::method<kWriteCalling>(), frame::method<kFail>()};
  }

  static PyObject* counter_of(LeaseProbe& self) { return PyLong_FromLong(self.counter); }
  static void set_counter(LeaseProbe& self, PyObject* value) {
    // PyLong_AsLong also returns -1 for a real -1, so only a pending error marks failure; PyErrSet
    // tells guard that the Python error is already set.
    self.counter = PyLong_AsLong(value);
    if (self.counter == -1 && PyErr_Occurred()) throw frame::PyErrSet{};
  }
  static PyObject* key_of(LeaseProbe& self) { return frame::to_py(self.key); }
  static constexpr frame::Property<LeaseProbe> kCounter{"counter", &counter_of, &set_counter};
  // With no setter, assigning key raises the "not writable" AttributeError.
  static constexpr frame::Property<LeaseProbe> kKey{"key", &key_of, nullptr};
  static std::vector<PyGetSetDef> getset() { return {frame::property<kCounter>(), frame::property<kKey>()}; }

  static PyObject* repr_of(LeaseProbe& self) { return frame::to_py("LeaseClient(" + self.key + ")"); }
  static PyObject* iter_of(LeaseProbe& self) {
    // Py_GetIter keeps the tuple alive through the iterator, so releasing `items` is fine; a
    // counter of 2 iterates as [2, 3].
    Ref items = frame::check_ref(Py_BuildValue("(ll)", self.counter, self.counter + 1));
    return PyObject_GetIter(items.get());
  }
  // A Slot ties a type slot id to a name, access mode and function, so slots also take borrows and
  // refuse uninitialised objects.
  static constexpr frame::Slot<LeaseProbe> kRepr{Py_tp_repr, "__repr__", frame::Access::Shared, &repr_of};
  static constexpr frame::Slot<LeaseProbe> kIter{Py_tp_iter, "__iter__", frame::Access::Shared, &iter_of};
  static std::vector<PyType_Slot> slots() { return {frame::slot<kRepr>(), frame::slot<kIter>()}; }
};

// A function that takes an object of a class as its argument.
PyObject* lease_counter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame::guard("lease_counter()", [&]() -> PyObject* {
    // The static Signature is parsed once, on the first call.
    static const frame::Signature sig = frame::Signature::parse("(lease)", "lease_counter()");
    frame::Args a;
    if (!a.bind(sig, args, nargs, kwnames)) return nullptr;
    // A non-LeaseClient argument raises a TypeError naming the parameter and LeaseClient.
    LeaseProbe& lease = frame::instance_arg<LeaseProbe>(a, 0);
    // The borrow lives until the lambda returns, so counter is read under Shared access; inside
    // write_calling it fails with "Already mutably borrowed".
    frame::Borrow borrow(frame::borrow_flag<LeaseProbe>(a[0]), frame::Access::Shared);
    return PyLong_FromLong(lease.counter);
  });
}
PyMethodDef g_lease_counter{"lease_counter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&lease_counter)),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};

// Without construct the type refuses every call with "No constructor defined", so instances come
// only from frame::wrap.
struct EnvProbe {
  static constexpr const char* kPythonName = "EnvClient";  // no constructor
  int value = 5;
  static PyObject* value_of(EnvProbe& self, frame::Args&) { return PyLong_FromLong(self.value); }
  static constexpr frame::Method<EnvProbe> kValue{"value", "($self)", frame::Access::Shared, &value_of};
  static std::vector<PyMethodDef> methods() { return {frame::method<kValue>()}; }
};

// Its row takes only **kwargs, so any positional argument is refused by binding.
struct RecordProbe {
  static constexpr const char* kPythonName = "CriterionExample";  // "(**kwargs)"
  std::string keys;
  static RecordProbe construct(frame::Args& a) {
    RecordProbe r;
    // kwargs() is null when no keywords were passed, leaving keys empty; CriterionExample().keys()
    // gives ''.
    if (PyObject* kw = a.kwargs()) {
      Ref repr = frame::check_ref(PyObject_Repr(kw));
      // The UTF-8 buffer belongs to `repr`, so it is copied into the string before `repr` is
      // released.
      r.keys = PyUnicode_AsUTF8(repr.get());
    }
    return r;
  }
  static PyObject* keys_of(RecordProbe& self, frame::Args&) { return frame::to_py(self.keys); }
  static constexpr frame::Method<RecordProbe> kKeys{"keys", "($self)", frame::Access::Shared, &keys_of};
  static std::vector<PyMethodDef> methods() { return {frame::method<kKeys>()}; }
};

void bind_classes() {
  bind_probes();
  // class_type gives the same type object on every call, so repeated bind_classes calls re-expose
  // the same classes.
  py_env::set("LeaseClient", reinterpret_cast<PyObject*>(frame::class_type<LeaseProbe>()));
  py_env::set("EnvClient", reinterpret_cast<PyObject*>(frame::class_type<EnvProbe>()));
  py_env::set("CriterionExample", reinterpret_cast<PyObject*>(frame::class_type<RecordProbe>()));
  Ref f = Ref::steal(PyCFunction_New(&g_lease_counter, nullptr));
  py_env::set("lease_counter", f.get());
  // take_error fetches the pending Python error's text so a failed type creation shows why.
  ASSERT_FALSE(PyErr_Occurred()) << py_env::take_error();
}

TEST(FrameClasses, TypesLookLikeTheRegistrationSays) {
  bind_classes();
  // A name without a dot puts the classes in builtins, the doc is empty, and EnvClient has no text
  // signature since it has no constructor.
  EXPECT_EQ(py_env::eval("[(c.__module__, c.__name__, c.__qualname__, c.__doc__, c.__text_signature__) "
                         "for c in (LeaseClient, EnvClient, CriterionExample)]"),
            "[('builtins', 'LeaseClient', 'LeaseClient', '', '(api_key, backend_url=None, timeout_s=None)'), "
            "('builtins', 'EnvClient', 'EnvClient', '', None), "
            "('builtins', 'CriterionExample', 'CriterionExample', '', '(**kwargs)')]");
  EXPECT_EQ(py_env::eval("str(__import__('inspect').signature(LeaseClient))"),
            "'(api_key, backend_url=None, timeout_s=None)'");
  EXPECT_EQ(py_env::eval("LeaseClient.get.__text_signature__, LeaseClient.bump.__doc__"), "('($self)', None)");
  // The types cannot be subclassed, neither from Python nor by any test.
  EXPECT_EQ(py_env::eval("type('Sub', (LeaseClient,), {})"),
            "raised TypeError: type 'builtins.LeaseClient' is not an acceptable base type");
  EXPECT_EQ(frame::class_type<LeaseProbe>(), frame::class_type<LeaseProbe>());
}

TEST(FrameClasses, ConstructorsBindTheRowSignature) {
  bind_classes();
  const struct {
    const char* expr;
    const char* expected;
  } cases[] = {
      {"LeaseClient('k').get()", "0"},
      {"LeaseClient('k', timeout_s=4).get()", "4"},
      {"LeaseClient(api_key='k', backend_url=None).bump(by=2)", "2"},
      {"LeaseClient()", "raised TypeError: LeaseClient.__new__() missing 1 required positional argument: 'api_key'"},
      {"LeaseClient('k', None, 1, 2)",
       "raised TypeError: LeaseClient.__new__() takes from 1 to 3 positional arguments but 4 were given"},
      {"LeaseClient(1)", "raised TypeError: argument 'api_key': 'int' object cannot be converted to 'PyString'"},
      {"LeaseClient('k', timeout_s=2**40)",
       "raised OverflowError: out of range integral type conversion attempted"},
      {"LeaseClient('k', api_key='j')",
       "raised TypeError: LeaseClient.__new__() got multiple values for argument 'api_key'"},
      {"LeaseClient('k').bump(1, 2)", "raised TypeError: LeaseClient.bump() takes from 0 to 1 positional arguments but 2 were given"},
      {"LeaseClient('k').bump(x=1)", "raised TypeError: LeaseClient.bump() got an unexpected keyword argument 'x'"},
      {"EnvClient()", "raised TypeError: No constructor defined for EnvClient"},
      {"EnvClient(1, a=2)", "raised TypeError: No constructor defined for EnvClient"},
      {"CriterionExample(b=1, a=[2]).keys()", "\"{'b': 1, 'a': [2]}\""},
      {"CriterionExample().keys()", "''"},
      {"CriterionExample(1)", "raised TypeError: CriterionExample.__new__() takes 0 positional arguments but 1 was given"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_env::eval(c.expr), c.expected) << c.expr;

  // Instances made from C++ for a class without a constructor.
  Ref env = Ref::steal(frame::wrap(EnvProbe{9}));
  EXPECT_EQ(py_env::eval("e.value(), type(e) is EnvClient", {{"e", env.get()}}), "(9, True)");
  EXPECT_EQ(frame::instance_value<EnvProbe>(env.get())->value, 9);
  // instance_value returns null when the object is not of that class rather than reading its
  // storage as another type.
  EXPECT_EQ(frame::instance_value<LeaseProbe>(env.get()), nullptr);
}

// Each case nests a call inside a callback, so the outer borrow is still held when the inner one
// is asked for.
TEST(FrameClasses, BorrowsRefuseConflictingAccessAndAreReleased) {
  bind_classes();
  py_env::exec("obj = LeaseClient('k')\n");
  const struct {
    const char* expr;
    const char* expected;
  } cases[] = {
      // Reading while reading is fine.
      {"obj.read_calling(lambda: obj.get())", "0"},
      {"obj.read_calling(lambda: obj.bump())", "raised RuntimeError: Already borrowed"},
      {"obj.write_calling(lambda: obj.get())", "raised RuntimeError: Already mutably borrowed"},
      {"obj.write_calling(lambda: obj.bump())", "raised RuntimeError: Already borrowed"},
      // Every borrow above was released, also on the failing paths.
      {"obj.bump(3)", "3"},
  };
  // The counter starts at 0 and no refused bump ran, so bump(3) giving 3 also shows that nothing
  // changed it.
  for (const auto& c : cases) EXPECT_EQ(py_env::eval(c.expr), c.expected) << c.expr;

  testing::internal::CaptureStderr();
  EXPECT_EQ(py_env::eval("outcome(obj.fail)"), "('orvan_ai_py.InternalFailure', True, ('broken',))");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fail"), std::string::npos);
  // After the guarded failure the counter goes from 3 to 4, so fail's Exclusive borrow was
  // released.
  EXPECT_EQ(py_env::eval("obj.bump()"), "4");
}

TEST(FrameClasses, PropertiesSlotsAndInstanceArguments) {
  bind_classes();
  // timeout_s=2 starts the counter at 2, giving [2, 3] when iterated.
  py_env::exec("lease = LeaseClient('k', timeout_s=2)\n");
  const struct {
    const char* expr;
    const char* expected;
  } cases[] = {
      {"lease.counter, lease.key, repr(lease), list(lease)", "(2, 'k', 'LeaseClient(k)', [2, 3])"},
      {"setattr(lease, 'counter', 7) or lease.get()", "7"},
      {"delattr(lease, 'counter')", "raised AttributeError: can't delete attribute"},
      {"setattr(lease, 'key', 'j')",
       "raised AttributeError: attribute 'key' of 'builtins.LeaseClient' objects is not writable"},
      {"lease.read_calling(lambda: setattr(lease, 'counter', 1))", "raised RuntimeError: Already borrowed"},
      {"lease_counter(lease), lease_counter(lease=lease)", "(7, 7)"},
      {"lease_counter(5)", "raised TypeError: argument 'lease': 'int' object cannot be converted to 'LeaseClient'"},
      {"lease.write_calling(lambda: lease_counter(lease))", "raised RuntimeError: Already mutably borrowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_env::eval(c.expr), c.expected) << c.expr;
}

// An object that only tp_alloc made (as a __new__ put on a mutable type from
// Python would) holds no value: every way into it refuses, nothing crashes.
TEST(FrameClasses, EveryEntryRefusesAnObjectItsConstructorNeverFilled) {
  bind_classes();
  PyTypeObject* type = frame::class_type<LeaseProbe>();
  // tp_alloc only reserves the object; construct never runs, so it holds no LeaseProbe.
  Ref raw = Ref::steal(type->tp_alloc(type, 0));
  ASSERT_TRUE(raw);
  const std::string refused = "raised TypeError: LeaseClient object is not initialized";
  const char* entries[] = {
      "raw.get()",        "raw.bump(1)",          "raw.fail()",   "raw.read_calling(lambda: 0)",
      "raw.counter",      "raw.key",              "setattr(raw, 'counter', 3)",
      "delattr(raw, 'counter')", "repr(raw)",     "iter(raw)",    "lease_counter(raw)",
  };
  // Each case is a different way in (method, property read or write, delete, slot, instance
  // argument), and all end in the same refusal.
  for (const char* expr : entries) EXPECT_EQ(py_env::eval(expr, {{"raw", raw.get()}}), refused) << expr;
  const struct {
    const char* expr;
    const char* expected;
  } untouched[] = {
      // Binding comes first, as for any object; so do the type's own answers.
      {"raw.bump(1, 2)", "raised TypeError: LeaseClient.bump() takes from 0 to 1 positional arguments but 2 were given"},
      {"type(raw) is LeaseClient, isinstance(raw, LeaseClient), isinstance(raw, dict)", "(True, True, False)"},
      {"LeaseClient('k').get()", "0"},
  };
  for (const auto& c : untouched) EXPECT_EQ(py_env::eval(c.expr, {{"raw", raw.get()}}), c.expected) << c.expr;
  EXPECT_EQ(frame::instance_value<LeaseProbe>(raw.get()), nullptr);

  // The same for a registered class: no method reaches the missing client.
  PyTypeObject* http = frame::class_type<py_http::HttpClientPy>();
  ASSERT_NE(http, nullptr) << py_env::take_error();
  Ref client = Ref::steal(http->tp_alloc(http, 0));
  for (const char* expr : {"c.get_json('/')", "c.post_json('/', {})", "c.post_multipart('/')", "c.delete('/')"}) {
    EXPECT_EQ(py_env::eval(expr, {{"c", client.get()}}), "raised TypeError: HttpClient object is not initialized")
        << expr;
  }
#if PY_VERSION_HEX >= 0x030A0000
  // The message is the one Python 3.10 and later give for assigning to an immutable type, hence
  // the version check.
  EXPECT_EQ(py_env::eval("exec('LeaseClient.__new__ = lambda cls: None')"),
            "raised TypeError: cannot set '__new__' attribute of immutable type 'builtins.LeaseClient'");
#endif
  // Every refusal above reached Python as a return value, and no error is left pending.
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
