/*
 * Turns each TracingError kind into its display text, adding the payload only for kinds whose
 * factory stores one.
 */
#include "tracing/errors.hpp"

namespace tracing {

std::string TracingError::display() const {
  switch (kind_) {
    case Kind::Database: return "database error: " + payload_;
    case Kind::NoActiveSession: return "no active session";
    case Kind::NoActiveTimestep: return "no active timestep";
    case Kind::SessionAlreadyActive: return "session already active: " + payload_;
    case Kind::InvalidState: return "invalid state: " + payload_;
    case Kind::Serialization: return "serialization error: " + payload_;
    case Kind::StorageNotInitialized: return "storage not initialized";
    case Kind::Internal: return "internal error: " + payload_;
    case Kind::InvalidInput: return "invalid input: " + payload_;
  }
  // Reached only when the kind holds a value outside the enumerators, since every case above
  // returns; such an error reads as an internal one.
  return "internal error: " + payload_;
}

}  // namespace tracing
