/*
 * Implements ProgramCandidate.get_prompt_summary, clamping the Python length to size_t before
 * calling the record's prompt_summary, and registers it as the class's one method.
 */
#include "py_orchestration_records.hpp"

namespace py_orchestration_records {

PyObject* ProgramCandidatePy::get_prompt_summary(const Record& record, frame::Args& a) {
  const std::uint64_t max_length = frame::u64_arg(a, 0);
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_length, SIZE_MAX));
  return frame::to_py(record.prompt_summary(limit));
}

std::vector<PyMethodDef> ProgramCandidatePy::methods() { return {record_class::record_method<kGetPromptSummary>()}; }

}  // namespace py_orchestration_records
