/*
 * Tells the records layer how each deployment record maps to JSON. Every record_desc overload
 * returns a function-local static constexpr table, so the reference stays valid for the whole
 * program and is built at most once. Each table lists field descriptors in member declaration
 * order, pairing a member pointer with its JSON key and marking it with req or dflt. The overloads
 * are chosen by the pointer type passed, which lets generic reading and writing code pick the
 * right table.
 */
#include "container/deploy_types.hpp"

namespace container {

using records::dflt;
using records::req;

// All three limits are marked dflt, so each keeps its in-class value (600, 2, 4096) when the table
// reports it as not given.
const records::RecordDesc& record_desc(const ContainerLimits*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ContainerLimits::timeout_s>("timeout_s"),
      dflt<&ContainerLimits::cpu_cores>("cpu_cores"),
      dflt<&ContainerLimits::memory_mb>("memory_mb"),
  };
  static constexpr records::RecordDesc kDesc{"ContainerLimits", kFields};
  return kDesc;
}

// port is marked req although it has an in-class default of 8000. The other four members after it
// are marked dflt.
const records::RecordDesc& record_desc(const ContainerDeploySpec*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&ContainerDeploySpec::name>("name"),
      req<&ContainerDeploySpec::dockerfile_path>("dockerfile_path"),
      req<&ContainerDeploySpec::entrypoint>("entrypoint"),
      req<&ContainerDeploySpec::entrypoint_mode>("entrypoint_mode"),
      req<&ContainerDeploySpec::port>("port"),
      dflt<&ContainerDeploySpec::description>("description"),
      dflt<&ContainerDeploySpec::env_vars>("env_vars"),
      dflt<&ContainerDeploySpec::limits>("limits"),
      dflt<&ContainerDeploySpec::metadata>("metadata"),
  };
  // This is the only table of the five that passes omit_absent as true. The other four use the
  // descriptor's default for that flag.
  static constexpr records::RecordDesc kDesc{"ContainerDeploySpec", kFields, /*omit_absent=*/true};
  return kDesc;
}

// All three reply fields are marked req.
const records::RecordDesc& record_desc(const ContainerDeployResponse*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&ContainerDeployResponse::deployment_id>("deployment_id"),
      req<&ContainerDeployResponse::status>("status"),
      req<&ContainerDeployResponse::container_url>("container_url"),
  };
  static constexpr records::RecordDesc kDesc{"ContainerDeployResponse", kFields};
  return kDesc;
}

// error is the only optional member here, and the only one marked dflt.
const records::RecordDesc& record_desc(const ContainerDeployStatus*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&ContainerDeployStatus::deployment_id>("deployment_id"),
      req<&ContainerDeployStatus::status>("status"),
      req<&ContainerDeployStatus::provider>("provider"),
      dflt<&ContainerDeployStatus::error>("error"),
  };
  static constexpr records::RecordDesc kDesc{"ContainerDeployStatus", kFields};
  return kDesc;
}

// Only the two optional timestamps are marked dflt. The five text fields are marked req.
const records::RecordDesc& record_desc(const ContainerDeploymentInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&ContainerDeploymentInfo::deployment_id>("deployment_id"),
      req<&ContainerDeploymentInfo::name>("name"),
      req<&ContainerDeploymentInfo::status>("status"),
      req<&ContainerDeploymentInfo::provider>("provider"),
      req<&ContainerDeploymentInfo::container_url>("container_url"),
      dflt<&ContainerDeploymentInfo::created_at>("created_at"),
      dflt<&ContainerDeploymentInfo::updated_at>("updated_at"),
  };
  static constexpr records::RecordDesc kDesc{"ContainerDeploymentInfo", kFields};
  return kDesc;
}

}  // namespace container
