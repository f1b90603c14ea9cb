#include "orchestration/event_schemas.hpp"

#include "json_members.hpp"
#include "json_text.hpp"
#include "text.hpp"

namespace orchestration::event_schemas {
namespace {

constexpr std::string_view kDocument = R"json({
  "BASE_EVENT_SCHEMAS": {
    "base": {
      "$id": "https://orvan.example/schemas/events/base-job-event.json",
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "additionalProperties": false,
      "description": "Base event structure for all job-related events",
      "properties": {
        "data": {
          "additionalProperties": true,
          "description": "Event-specific payload data",
          "type": "object"
        },
        "job_id": {
          "description": "Unique identifier for the job",
          "type": "string"
        },
        "level": {
          "description": "Event severity level",
          "enum": [
            "info",
            "warn",
            "error"
          ],
          "type": "string"
        },
        "message": {
          "description": "Human-readable event description",
          "type": "string"
        },
        "run_id": {
          "description": "Optional run identifier for grouping related events",
          "type": [
            "string",
            "null"
          ]
        },
        "seq": {
          "description": "Monotonically increasing sequence number within a job",
          "minimum": 0,
          "type": "integer"
        },
        "ts": {
          "description": "ISO 8601 timestamp of when the event occurred",
          "format": "date-time",
          "type": "string"
        },
        "type": {
          "description": "Event type identifier (e.g., 'job.started', 'gepa:candidate.evaluated')",
          "type": "string"
        }
      },
      "required": [
        "job_id",
        "seq",
        "ts",
        "type",
        "level",
        "message"
      ],
      "title": "BaseJobEvent",
      "type": "object"
    },
    "candidate.added": {
      "$id": "https://orvan.example/schemas/events/candidate-added.json",
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "allOf": [
        {
          "$ref": "base-job-event.json"
        },
        {
          "properties": {
            "data": {
              "properties": {
                "candidate_id": {
                  "type": "string"
                },
                "generation": {
                  "type": "integer"
                },
                "mutation_type": {
                  "type": "string"
                },
                "parent_id": {
                  "type": [
                    "string",
                    "null"
                  ]
                },
                "status": {
                  "enum": [
                    "in_progress"
                  ],
                  "type": "string"
                },
                "version_id": {
                  "type": "string"
                }
              },
              "required": [
                "candidate_id",
                "status"
              ],
              "type": "object"
            },
            "type": {
              "const": "candidate.added"
            }
          }
        }
      ],
      "description": "Event emitted when a new candidate is created",
      "title": "CandidateAddedEvent"
    },
    "candidate.completed": {
      "$id": "https://orvan.example/schemas/events/candidate-completed.json",
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "allOf": [
        {
          "$ref": "base-job-event.json"
        },
        {
          "properties": {
            "data": {
              "properties": {
                "candidate_id": {
                  "type": "string"
                },
                "status": {
                  "enum": [
                    "completed",
                    "rejected",
                    "accepted"
                  ],
                  "type": "string"
                }
              },
              "required": [
                "candidate_id",
                "status"
              ],
              "type": "object"
            },
            "type": {
              "const": "candidate.completed"
            }
          }
        }
      ],
      "description": "Event emitted when a candidate lifecycle is complete",
      "title": "CandidateCompletedEvent"
    },
    "candidate.evaluated": {
      "$id": "https://orvan.example/schemas/events/candidate-evaluated.json",
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "allOf": [
        {
          "$ref": "base-job-event.json"
        },
        {
          "properties": {
            "data": {
              "properties": {
                "candidate_id": {
                  "type": "string"
                },
                "generation": {
                  "type": "integer"
                },
                "is_pareto": {
                  "type": "boolean"
                },
                "mutation_type": {
                  "type": "string"
                },
                "parent_id": {
                  "type": [
                    "string",
                    "null"
                  ]
                },
                "reward": {
                  "type": "number"
                },
                "status": {
                  "enum": [
                    "completed",
                    "failed"
                  ],
                  "type": "string"
                },
                "version_id": {
                  "type": "string"
                }
              },
              "required": [
                "candidate_id",
                "reward"
              ],
              "type": "object"
            },
            "type": {
              "const": "candidate.evaluated"
            }
          }
        }
      ],
      "description": "Event emitted when a candidate has been evaluated",
      "title": "CandidateEvaluatedEvent"
    },
    "job.completed": {
      "$id": "https://orvan.example/schemas/events/job-completed.json",
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "allOf": [
        {
          "$ref": "base-job-event.json"
        },
        {
          "properties": {
            "data": {
              "properties": {
                "best_candidate_id": {
                  "type": [
                    "string",
                    "null"
                  ]
                },
                "best_reward": {
                  "type": [
                    "number",
                    "null"
                  ]
                },
                "duration_s": {
                  "type": [
                    "number",
                    "null"
                  ]
                },
                "status": {
                  "enum": [
                    "completed"
                  ],
                  "type": "string"
                },
                "total_candidates": {
                  "type": "integer"
                },
                "total_cost_usd": {
                  "type": [
                    "number",
                    "null"
                  ]
                }
              },
              "type": "object"
            },
            "type": {
              "const": "job.completed"
            }
          }
        }
      ],
      "description": "Event emitted when a job completes successfully",
      "title": "JobCompletedEvent"
    },
    "job.failed": {
      "$id": "https://orvan.example/schemas/events/job-failed.json",
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "allOf": [
        {
          "$ref": "base-job-event.json"
        },
        {
          "properties": {
            "data": {
              "properties": {
                "error": {
                  "type": "string"
                },
                "error_type": {
                  "type": "string"
                },
                "status": {
                  "enum": [
                    "failed"
                  ],
                  "type": "string"
                }
              },
              "type": "object"
            },
            "level": {
              "const": "error"
            },
            "type": {
              "const": "job.failed"
            }
          }
        }
      ],
      "description": "Event emitted when a job fails",
      "title": "JobFailedEvent"
    },
    "job.started": {
      "$id": "https://orvan.example/schemas/events/job-started.json",
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "allOf": [
        {
          "$ref": "base-job-event.json"
        },
        {
          "properties": {
            "data": {
              "properties": {
                "algorithm": {
                  "type": "string"
                },
                "job_type": {
                  "type": "string"
                },
                "status": {
                  "enum": [
                    "in_progress"
                  ],
                  "type": "string"
                }
              },
              "type": "object"
            },
            "type": {
              "const": "job.started"
            }
          }
        }
      ],
      "description": "Event emitted when a job starts execution",
      "title": "JobStartedEvent"
    }
  },
  "BASE_JOB_EVENT_SCHEMA": {
    "$id": "https://orvan.example/schemas/events/base-job-event.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "additionalProperties": false,
    "description": "Base event structure for all job-related events",
    "properties": {
      "data": {
        "additionalProperties": true,
        "description": "Event-specific payload data",
        "type": "object"
      },
      "job_id": {
        "description": "Unique identifier for the job",
        "type": "string"
      },
      "level": {
        "description": "Event severity level",
        "enum": [
          "info",
          "warn",
          "error"
        ],
        "type": "string"
      },
      "message": {
        "description": "Human-readable event description",
        "type": "string"
      },
      "run_id": {
        "description": "Optional run identifier for grouping related events",
        "type": [
          "string",
          "null"
        ]
      },
      "seq": {
        "description": "Monotonically increasing sequence number within a job",
        "minimum": 0,
        "type": "integer"
      },
      "ts": {
        "description": "ISO 8601 timestamp of when the event occurred",
        "format": "date-time",
        "type": "string"
      },
      "type": {
        "description": "Event type identifier (e.g., 'job.started', 'gepa:candidate.evaluated')",
        "type": "string"
      }
    },
    "required": [
      "job_id",
      "seq",
      "ts",
      "type",
      "level",
      "message"
    ],
    "title": "BaseJobEvent",
    "type": "object"
  },
  "CANDIDATE_ADDED_EVENT_SCHEMA": {
    "$id": "https://orvan.example/schemas/events/candidate-added.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "allOf": [
      {
        "$ref": "base-job-event.json"
      },
      {
        "properties": {
          "data": {
            "properties": {
              "candidate_id": {
                "type": "string"
              },
              "generation": {
                "type": "integer"
              },
              "mutation_type": {
                "type": "string"
              },
              "parent_id": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "status": {
                "enum": [
                  "in_progress"
                ],
                "type": "string"
              },
              "version_id": {
                "type": "string"
              }
            },
            "required": [
              "candidate_id",
              "status"
            ],
            "type": "object"
          },
          "type": {
            "const": "candidate.added"
          }
        }
      }
    ],
    "description": "Event emitted when a new candidate is created",
    "title": "CandidateAddedEvent"
  },
  "CANDIDATE_COMPLETED_EVENT_SCHEMA": {
    "$id": "https://orvan.example/schemas/events/candidate-completed.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "allOf": [
      {
        "$ref": "base-job-event.json"
      },
      {
        "properties": {
          "data": {
            "properties": {
              "candidate_id": {
                "type": "string"
              },
              "status": {
                "enum": [
                  "completed",
                  "rejected",
                  "accepted"
                ],
                "type": "string"
              }
            },
            "required": [
              "candidate_id",
              "status"
            ],
            "type": "object"
          },
          "type": {
            "const": "candidate.completed"
          }
        }
      }
    ],
    "description": "Event emitted when a candidate lifecycle is complete",
    "title": "CandidateCompletedEvent"
  },
  "CANDIDATE_EVALUATED_EVENT_SCHEMA": {
    "$id": "https://orvan.example/schemas/events/candidate-evaluated.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "allOf": [
      {
        "$ref": "base-job-event.json"
      },
      {
        "properties": {
          "data": {
            "properties": {
              "candidate_id": {
                "type": "string"
              },
              "generation": {
                "type": "integer"
              },
              "is_pareto": {
                "type": "boolean"
              },
              "mutation_type": {
                "type": "string"
              },
              "parent_id": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "reward": {
                "type": "number"
              },
              "status": {
                "enum": [
                  "completed",
                  "failed"
                ],
                "type": "string"
              },
              "version_id": {
                "type": "string"
              }
            },
            "required": [
              "candidate_id",
              "reward"
            ],
            "type": "object"
          },
          "type": {
            "const": "candidate.evaluated"
          }
        }
      }
    ],
    "description": "Event emitted when a candidate has been evaluated",
    "title": "CandidateEvaluatedEvent"
  },
  "JOB_COMPLETED_EVENT_SCHEMA": {
    "$id": "https://orvan.example/schemas/events/job-completed.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "allOf": [
      {
        "$ref": "base-job-event.json"
      },
      {
        "properties": {
          "data": {
            "properties": {
              "best_candidate_id": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "best_reward": {
                "type": [
                  "number",
                  "null"
                ]
              },
              "duration_s": {
                "type": [
                  "number",
                  "null"
                ]
              },
              "status": {
                "enum": [
                  "completed"
                ],
                "type": "string"
              },
              "total_candidates": {
                "type": "integer"
              },
              "total_cost_usd": {
                "type": [
                  "number",
                  "null"
                ]
              }
            },
            "type": "object"
          },
          "type": {
            "const": "job.completed"
          }
        }
      }
    ],
    "description": "Event emitted when a job completes successfully",
    "title": "JobCompletedEvent"
  },
  "JOB_FAILED_EVENT_SCHEMA": {
    "$id": "https://orvan.example/schemas/events/job-failed.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "allOf": [
      {
        "$ref": "base-job-event.json"
      },
      {
        "properties": {
          "data": {
            "properties": {
              "error": {
                "type": "string"
              },
              "error_type": {
                "type": "string"
              },
              "status": {
                "enum": [
                  "failed"
                ],
                "type": "string"
              }
            },
            "type": "object"
          },
          "level": {
            "const": "error"
          },
          "type": {
            "const": "job.failed"
          }
        }
      }
    ],
    "description": "Event emitted when a job fails",
    "title": "JobFailedEvent"
  },
  "JOB_STARTED_EVENT_SCHEMA": {
    "$id": "https://orvan.example/schemas/events/job-started.json",
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "allOf": [
      {
        "$ref": "base-job-event.json"
      },
      {
        "properties": {
          "data": {
            "properties": {
              "algorithm": {
                "type": "string"
              },
              "job_type": {
                "type": "string"
              },
              "status": {
                "enum": [
                  "in_progress"
                ],
                "type": "string"
              }
            },
            "type": "object"
          },
          "type": {
            "const": "job.started"
          }
        }
      }
    ],
    "description": "Event emitted when a job starts execution",
    "title": "JobStartedEvent"
  }
}
)json";

const Json& document() {
  static const Json doc = [] {
    auto parsed = json_text::parse(kDocument);
    return parsed && parsed->is_object() ? std::move(parsed).value() : Json::object();
  }();
  return doc;
}

// Equality that keeps integers and floats apart (1 is not 1.0).
bool same_value(const Json& a, const Json& b) {
  const bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (a.is_number() && b.is_number()) {
    if (ai != bi) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

// "candidate.new_best" -> "CandidateNew_best": split at "." and white space,
// empty pieces dropped, each piece's first character upper-cased.
std::string title_words(std::string_view event_type) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::size_t first = 1;
    while (first < word.size() && (static_cast<unsigned char>(word[first]) & 0xC0) == 0x80) ++first;
    out += text::to_upper(std::string_view(word).substr(0, first));
    out.append(word, first);
    word.clear();
  };
  std::size_t i = 0;
  while (i < event_type.size()) {
    const char c = event_type[i];
    if (c == '.') {
      flush();
      ++i;
      continue;
    }
    const std::string_view rest = event_type.substr(i);
    const std::string_view trimmed = text::trim_start(rest);
    if (trimmed.size() != rest.size()) {
      flush();
      i += rest.size() - trimmed.size();
      continue;
    }
    word += c;
    ++i;
  }
  flush();
  return out;
}

}  // namespace

std::string_view base_event_schemas_text() noexcept { return kDocument; }

Json base_event_schemas() { return document(); }

std::optional<Json> get_base_schema(std::string_view name) {
  const Json* entry = json_members::member(document(), name);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

Json base_job_event_schema() {
  auto entry = get_base_schema("BASE_JOB_EVENT_SCHEMA");
  return entry ? std::move(*entry) : Json::object();
}

Json merge_event_schema(const Json& base, const Json& extension, std::string_view algorithm,
                        std::string_view event_type) {
  Json out = base;
  if (!out.is_object()) return out;
  std::string file(event_type);
  for (char& c : file)
    if (c == '.') c = '-';
  out["$id"] = std::string(kSchemaSite) + "/schemas/events/" + std::string(algorithm) + "/" + file + ".json";
  out["title"] = text::to_upper(algorithm) + title_words(event_type) + "Event";
  const bool ext_object = extension.is_object();
  if (const Json* description = json_members::member(extension, "description")) out["description"] = *description;

  auto all_of = out.find("allOf");
  if (all_of == out.end() || !all_of->is_array()) return out;
  for (Json& element : *all_of) {
    if (!element.is_object() || element.empty()) continue;
    auto props = element.find("properties");
    if (props == element.end() || !props->is_object() || props->empty()) continue;
    auto data = props->find("data");
    if (data == props->end() || !data->is_object()) continue;

    if (!data->contains("properties")) (*data)["properties"] = Json::object();
    Json& data_props = (*data)["properties"];
    const Json* ext_props = json_members::member(extension, "properties");
    if (ext_object && data_props.is_object() && ext_props && ext_props->is_object()) {
      for (const auto& [k, v] : ext_props->items()) data_props[k] = v;
    }
    const Json* ext_required = json_members::member(extension, "required");
    if (ext_object && ext_required && ext_required->is_array()) {
      if (!data->contains("required")) (*data)["required"] = Json::array();
      Json& required = (*data)["required"];
      if (required.is_array()) {
        for (const Json& name : *ext_required) {
          bool present = false;
          for (const Json& have : required) present = present || same_value(have, name);
          if (!present) required.push_back(name);
        }
      }
    }
    break;
  }
  return out;
}

}  // namespace orchestration::event_schemas
