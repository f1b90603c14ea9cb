// The binder against every signature of the registration table, with a
// plain Python function of the same signature as the oracle.
#include <gtest/gtest.h>

#include <string>

#include "frame/frame.hpp"
#include "py_env.hpp"

namespace {

using frame::Ref;

// Gives (bound values in parameter order, the **kwargs dict or None).
PyObject* bound_values(frame::Args& a) {
  // The tuple is sized from a.size() and filled in parameter order; PyTuple_SET_ITEM steals a
  // reference, so each borrowed a[i] is increfed first, otherwise the tuple would drop references
  // it never owned.
  Ref out = frame::check_ref(PyTuple_New(static_cast<Py_ssize_t>(a.size())));
  for (std::size_t i = 0; i < a.size(); ++i) {
    Py_INCREF(a[i]);
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), a[i]);
  }
  // With no var-keyword dict, None stands in, so a probe returns the same shape as the oracle's
  // twin, e.g. (('a', False), None).
  PyObject* kw = a.kwargs() ? a.kwargs() : Py_None;
  // "O" increments both items, so the caller gets its own reference and `out` can release the
  // local one.
  return Py_BuildValue("(OO)", out.get(), kw);
}

// The capsule was created with a null name, so a null name must be passed to fetch the Signature
// back.
frame::Signature* signature_of(PyObject* capsule) {
  return static_cast<frame::Signature*>(PyCapsule_GetPointer(capsule, nullptr));
}

// For a PyCFunction made by PyCFunction_New, `self` is the capsule given there, so the probe needs
// no global signature.
PyObject* fast_probe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame::guard("fast_probe", [&]() -> PyObject* {
    frame::Args a;
    // A false return from bind leaves the binding error set, and returning nullptr lets it reach
    // Python as the call's exception.
    if (!a.bind(*signature_of(self), args, nargs, kwnames)) return nullptr;
    return bound_values(a);
  });
}

// The classic counterpart: positionals arrive as one tuple and keywords as a dict, checked against
// the same Signature as the fast path.
PyObject* tuple_probe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return frame::guard("tuple_probe", [&]() -> PyObject* {
    frame::Args a;
    if (!a.bind_tuple(*signature_of(self), args, kwargs)) return nullptr;
    return bound_values(a);
  });
}

// The cast through void (*)() converts the fastcall function to the PyCFunction type; the METH_
// flags tell Python how it is really called.
PyMethodDef g_fast{"probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_probe)),
                   METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef g_tuple{"probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tuple_probe)),
                    METH_VARARGS | METH_KEYWORDS, nullptr};

// make_probes(sig, display) -> (fast, classic): callables bound to the parsed
// signature.
PyObject* make_probes(PyObject*, PyObject* args) {
  return frame::guard("make_probes", [&]() -> PyObject* {
    const char* text = nullptr;
    const char* display = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &text, &display)) return nullptr;
    // The capsule gets no destructor, so nothing frees the Signature while either probe can still
    // reach it.
    auto* sig = new frame::Signature(frame::Signature::parse(text, display));  // kept for the test run
    Ref capsule = frame::check_ref(PyCapsule_New(sig, nullptr, nullptr));
    // Each PyCFunction holds its own reference to its self object, so both probes keep the shared
    // capsule alive after `capsule` is released.
    Ref fast = frame::check_ref(PyCFunction_New(&g_fast, capsule.get()));
    Ref classic = frame::check_ref(PyCFunction_New(&g_tuple, capsule.get()));
    // PyTuple_Pack increments its items, so the local Refs can drop theirs.
    return PyTuple_Pack(2, fast.get(), classic.get());
  });
}

PyMethodDef g_make{"make_probes", &make_probes, METH_VARARGS, nullptr};

// For each table row the oracle builds a Python twin returning (parameters in order, kwargs or
// None), e.g. "(a, b=2, *, c)" gives "return ((a, b, c, ), None)", runs every argument shape
// through the twin and both probes, rewrites the interpreter's message wording into the module's,
// and returns (calls checked, first five mismatches).
constexpr const char* kOracle = R"PY(
import keyword, re, sys
sys.path.insert(0, TESTS_PYTHON_DIR)
from registration_table import ENTRIES
sys.path.remove(TESTS_PYTHON_DIR)

def twin(name, sig):
    params = sig.strip('()')
    body = "return (({}), kw)".format(''.join(
        p.split('=')[0].strip() + ', ' for p in params.split(', ')
        if p and p != '*' and not p.startswith('**')))
    if '**' not in sig:
        body = body.replace(', kw)', ', None)')
        src = f"def {name}{sig}:\n    {body}\n"
    else:
        src = f"def {name}{sig}:\n    kw = kwargs or None\n    {body}\n"
    ns = {}
    exec(src, ns)
    return ns[name]

def outcome(f, args, kwargs):
    try:
        return ('ok', f(*args, **kwargs))
    except TypeError as e:
        return ('TypeError', str(e))

def expected(out):
    if out[0] != 'TypeError':
        return out
    text = re.sub(r"takes (\d+) positional argument but", r"takes \1 positional arguments but", out[1])
    text = text.replace('keyword-only argument', 'keyword argument')
    # The interpreter also counts keyword-only arguments that were given;
    # the module's text names the positional count alone.
    text = re.sub(r"but (\d+) positional arguments? \(and \d+ keyword arguments?\) were given",
                  lambda m: f"but {m.group(1)} {'was' if m.group(1) == '1' else 'were'} given", text)
    return ('TypeError', text)

def shapes(sig):
    names = [p.split('=')[0].strip() for p in sig.strip('()').split(', ')
             if p and p != '*' and not p.startswith('**')]
    out = [((), {}), (('a',), {}), (('a', 'b'), {}), (tuple('abcdefghijklmnopqrs'), {}),
           ((), {'zz': 1}), (('a',), {'zz': 1, 'yy': 2}), (tuple('abcdefghijklmnopqrs'), {'zz': 1})]
    for i, n in enumerate(names):
        out.append(((), {n: i}))
        out.append((tuple(range(i + 1)), {n: 'dup'}))
        out.append((tuple(range(i)), {m: m for m in names[i:]}))
        out.append(((), {m: m for m in names if m != n}))
        out.append(((), {m: m for m in names} | {'extra': 1}))
    return out

def mismatches():
    bad = []
    checked = 0
    for name, kind, sig in ENTRIES:
        if sig is None:
            continue
        if any(keyword.iskeyword(n) for n in re.findall(r"[A-Za-z_]+", sig) if n not in ('None', 'True', 'False')):
            continue  # no Python twin can spell it; checked on its own
        display = f"{name}()" if kind == 'function' else f"{name}.__new__()"
        oracle = twin(name, sig)
        fast, classic = make_probes(sig, display)
        for args, kwargs in shapes(sig):
            want = expected(outcome(oracle, args, kwargs))
            if kind == 'class':
                want = (want[0], want[1].replace(f"{name}()", display)) if want[0] == 'TypeError' else want
            for probe in (fast, classic):
                got = outcome(probe, args, kwargs)
                checked += 1
                if got != want:
                    bad.append((name, args, kwargs, got, want))
    return checked, bad[:5]
)PY";

// The result reads like "(6240, [])": from the first comma it must be ", [])", and stoi on the
// text after "(" stops at that comma, giving the count, which must exceed 5000.
TEST(FrameBinder, MatchesPythonBindingForEveryTableSignature) {
  Ref make = Ref::steal(PyCFunction_New(&g_make, nullptr));
  py_env::set("make_probes", make.get());
  // The oracle puts this directory on sys.path only long enough to import registration_table.
  Ref dir = Ref::steal(PyUnicode_FromString(ORVAN_TESTS_PYTHON_DIR));
  py_env::set("TESTS_PYTHON_DIR", dir.get());
  py_env::exec(kOracle);
  const std::string result = py_env::eval("mismatches()");
  EXPECT_EQ(result.substr(result.find(',')), ", [])") << result;
  EXPECT_GT(std::stoi(result.substr(1)), 5000) << result;
}

TEST(FrameBinder, RefusesSignaturesOutsideTheGrammar) {
  // Each text breaks the grammar in one way, such as missing parentheses or commas, a required
  // parameter after a defaulted one, **kw not last, an empty slot, a non-literal default, or a
  // name starting with a digit.
  for (const char* text : {"a, b", "(a b)", "(a=1, b)", "(**kw, a)", "(a, , b)", "(a=[])", "(a=\"x\\\"\")", "(1a)"}) {
    EXPECT_THROW(frame::Signature::parse(text, "f()"), std::invalid_argument) << text;
  }
  // Parsing reports failure only by C++ exception and leaves no Python error behind.
  EXPECT_FALSE(PyErr_Occurred());
  // $self is not a parameter and **kw is kept apart, so params holds a, b, c, d; a and b are
  // positional, only a is required, and c is required keyword-only.
  const frame::Signature sig = frame::Signature::parse("($self, a, b=2, *, c, d=None, **kw)", "C.m()");
  EXPECT_EQ(sig.params.size(), 4u);
  EXPECT_EQ(sig.n_positional, 2);
  EXPECT_EQ(sig.n_required_positional, 1);
  EXPECT_TRUE(sig.has_required_keyword);
  EXPECT_TRUE(sig.var_keyword);
}

}  // namespace

namespace {

// The oracle skips rows such as this one, since no Python def can name a parameter `global`.
TEST(FrameBinder, BindsParameterNamesThatArePythonKeywords) {
  Ref make = Ref::steal(PyCFunction_New(&g_make, nullptr));
  py_env::set("make_probes", make.get());
  py_env::exec("skills, _ = make_probes('(agent, global=False)', 'container_get_agent_skills_path()')\n");
  EXPECT_EQ(py_env::eval("skills('a')"), "(('a', False), None)");
  // A keyword parameter can only be passed through a ** dict, and the binder matches it by name
  // like any other.
  EXPECT_EQ(py_env::eval("skills('a', **{'global': True})"), "(('a', True), None)");
  // A valid `global` does not hide the unknown `other`; the message uses the display name given to
  // make_probes.
  EXPECT_EQ(py_env::eval("skills(agent='a', **{'global': 1, 'other': 2})"),
            "raised TypeError: container_get_agent_skills_path() got an unexpected keyword argument 'other'");
}

}  // namespace
