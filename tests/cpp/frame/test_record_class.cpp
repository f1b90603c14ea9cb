#include <gtest/gtest.h>

#include <string>

#include "data/enums.hpp"
#include "frame/record_class.hpp"
#include "py_data_records.hpp"
#include "py_env.hpp"

namespace {

// A class over a value whose JSON form is a plain string, not an object: no
// data record has one, so the frame's answer for such forms is reached only
// here. It borrows a row of the registration table for its constructor.
struct PlainValuePy {
  using Record = data::ObjectiveKey;
  static constexpr const char* kPythonName = "TaskDatasetSpec";
};

TEST(RecordClassFrame, ValueWhoseFormIsNotAnObject) {
  PyTypeObject* type = record_class::type<PlainValuePy>();
  ASSERT_NE(type, nullptr) << py_env::take_error();
  py_env::set("Plain", reinterpret_cast<PyObject*>(type));
  // An enumeration reads from a one-key object mapped to null.
  py_env::exec("p = Plain(cost_usd=None)\n");
  const struct {
    const char* expr;
    const char* result;
  } cases[] = {
      {"repr(p)", "'TaskDatasetSpec(\"cost_usd\")'"},
      {"p.to_dict()", "'cost_usd'"},
      {"p.model_dump() == p.dict() == p.to_dict()", "True"},
      {"p.anything", "raised AttributeError: TaskDatasetSpec does not expose attributes"},
      {"setattr(p, 'anything', 1)", "raised AttributeError: TaskDatasetSpec does not expose attributes"},
      {"delattr(p, 'anything')", "raised AttributeError: can't delete attribute"},
      {"Plain.from_dict('latency_ms').to_dict()", "'latency_ms'"},
      {"Plain.from_dict('nope')",
       "raised ValueError: unknown variant `nope`, expected one of `reward`, `latency_ms`, `cost_usd`, "
       "`tokens_total`, `turns_count`"},
      {"Plain()", "raised ValueError: invalid value: map, expected map with a single key"},
      {"type(p.from_dict('reward')) is Plain", "True"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_env::eval(c.expr), c.result) << c.expr;
}

// A record object that only tp_alloc made holds no record: every hook that
// would reach it refuses, while what the type alone answers still works.
TEST(RecordClassFrame, EveryHookRefusesAnObjectWithoutItsRecord) {
  PyTypeObject* type = record_class::type<py_data_records::ArtifactPy>();
  ASSERT_NE(type, nullptr) << py_env::take_error();
  py_env::set("Artifact", reinterpret_cast<PyObject*>(type));
  frame::Ref raw = frame::Ref::steal(type->tp_alloc(type, 0));
  ASSERT_TRUE(raw);
  const std::string refused = "raised TypeError: Artifact object is not initialized";
  const char* hooks[] = {
      "raw.to_dict()",  "raw.model_dump()",          "raw.dict()",
      "repr(raw)",      "raw.content",               "raw.no_such_field",
      "setattr(raw, 'content', 'x')", "delattr(raw, 'content')",
  };
  for (const char* expr : hooks) EXPECT_EQ(py_env::eval(expr, {{"raw", raw.get()}}), refused) << expr;
  const struct {
    const char* expr;
    const char* expected;
  } untouched[] = {
      {"type(raw) is Artifact, isinstance(raw, Artifact), isinstance(raw, dict)", "(True, True, False)"},
      {"callable(raw.to_dict), raw.__class__.__name__", "(True, 'Artifact')"},
      // from_dict is static: it makes a new object and never reads this one.
      {"raw.from_dict({'content': 'x'}).content", "'x'"},
      {"Artifact.from_dict(raw)", "raised ValueError: unsupported type Artifact"},
  };
  for (const auto& c : untouched) EXPECT_EQ(py_env::eval(c.expr, {{"raw", raw.get()}}), c.expected) << c.expr;
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
