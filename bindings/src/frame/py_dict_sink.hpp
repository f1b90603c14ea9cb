// Writes a record straight into Python objects, without a JSON value in
// between.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_bridge.hpp"
#include "records.hpp"

namespace py_dict_sink {

enum class KeyOrder : unsigned char {
  // Objects list their keys as written: a record's fields in declaration
  // order. Non-finite floats stay floats.
  Declaration,
  // Objects list their keys in byte order at every level and non-finite
  // floats become None: exactly the Python form of the record's JSON value.
  Sorted,
};

// Builds one Python value from the writer's calls, which must come from
// writing one record that stays unchanged until `take`. A Python failure is kept
// (the exception stays set) and every later call is ignored; `take` then
// returns nullptr.
class PyDictSink final : public records::Sink {
 public:
  explicit PyDictSink(KeyOrder order) noexcept : order_(order) {}
  ~PyDictSink() override;
  PyDictSink(const PyDictSink&) = delete;
  PyDictSink& operator=(const PyDictSink&) = delete;

  void write_null() override;
  void write_bool(bool v) override;
  void write_i64(std::int64_t v) override;
  void write_u64(std::uint64_t v) override;
  void write_f64(double v) override;
  void write_string(std::string_view v) override;
  void begin_object(std::size_t size) override;
  void write_key(std::string_view key) override;
  void write_field_name(std::string_view name) override;
  void end_object() override;
  void begin_array(std::size_t size) override;
  void end_array() override;
  void write_json(const records::Json& v) override;
  bool sorted_keys() const override { return order_ == KeyOrder::Sorted; }

  // The finished value (a new reference), or nullptr with the failure set.
  PyObject* take() noexcept;

 private:
  struct Level {
    PyObject* container;  // owned: a dict or a list
    bool is_object;
    // The key this container goes under in the enclosing object.
    std::string_view key;
    PyObject* field_key;
    // Sorted order: the last key inserted, and whether a key came out of
    // order (the dict is then rebuilt in order at its end).
    std::string_view last_key;
    bool disordered;
    // Lists: the slots filled so far of the `size` made.
    Py_ssize_t filled;
    Py_ssize_t size;
  };
  // Places `v` (a new reference, or nullptr after a failure).
  void put(PyObject* v);
  void push(const Level& level);
  void fail();

  KeyOrder order_;
  bool failed_ = false;
  PyObject* root_ = nullptr;
  std::vector<Level> stack_;
  // Keys are views of the record being written, which outlives the sink's
  // work: field names are static, map keys live in the record.
  std::string_view key_;
  // The str of key_ when it is a field name (borrowed, kept for the
  // process), else nullptr.
  PyObject* field_key_ = nullptr;
};

// Writes `record` as a Python value in the given key order; nullptr with an
// exception set on failure.
template <class T>
PyObject* to_python(const T& record, KeyOrder order) {
  // Writing runs no Python code; a page of events makes many containers.
  json_bridge::GcPause pause;
  PyDictSink sink(order);
  records::write(sink, record);
  return sink.take();
}

}  // namespace py_dict_sink
