// The deployment API's records: the description of a deployment that is
// sent with the upload, and the answers about deployments that come back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "records.hpp"

namespace container {

struct ContainerLimits {
  std::int32_t timeout_s = 600;
  std::int32_t cpu_cores = 2;
  std::int32_t memory_mb = 4096;
  bool operator==(const ContainerLimits&) const = default;
};

// Written only, as compact JSON in declaration order; an absent description
// leaves its key out.
struct ContainerDeploySpec {
  std::string name;
  std::string dockerfile_path;
  std::string entrypoint;
  std::string entrypoint_mode;
  std::int32_t port = 8000;
  std::optional<std::string> description;
  std::map<std::string, std::string> env_vars;
  ContainerLimits limits;
  std::map<std::string, records::Json> metadata;
  bool operator==(const ContainerDeploySpec&) const = default;
};

struct ContainerDeployResponse {
  std::string deployment_id;
  std::string status;
  std::string container_url;
  bool operator==(const ContainerDeployResponse&) const = default;
};

struct ContainerDeployStatus {
  std::string deployment_id;
  std::string status;
  std::string provider;
  std::optional<std::string> error;
  bool operator==(const ContainerDeployStatus&) const = default;
};

struct ContainerDeploymentInfo {
  std::string deployment_id;
  std::string name;
  std::string status;
  std::string provider;
  std::string container_url;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  bool operator==(const ContainerDeploymentInfo&) const = default;
};

const records::RecordDesc& record_desc(const ContainerLimits*);
const records::RecordDesc& record_desc(const ContainerDeploySpec*);
const records::RecordDesc& record_desc(const ContainerDeployResponse*);
const records::RecordDesc& record_desc(const ContainerDeployStatus*);
const records::RecordDesc& record_desc(const ContainerDeploymentInfo*);

}  // namespace container
