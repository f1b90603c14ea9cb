// The tunnels as Python sees them: tunnel_open with its live handle, the
// tunnel-client functions with their process registry, the port functions,
// the lease client and the tunnel record classes. Module functions raise the
// kit's tunnel exception classes; class methods raise ValueError with the
// error's display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/classes.hpp"
#include "frame/frame.hpp"
#include "frame/record_class.hpp"
#include "tunnels/errors.hpp"
#include "tunnels/lease_client.hpp"
#include "tunnels/types.hpp"

namespace py_tunnels {

// The exception for `error`: the class of orvan_ai.core.tunnels.errors for
// its kind, called with the bare message, or ValueError with the display
// text when that cannot be had; nullptr, with it set, when making it raised
// something that must leave the call (Ctrl-C, sys.exit()) or memory ran
// out. Throws only the thread's end at exit.
PyObject* map_tunnel_err(const tunnels::TunnelError& error);
// Raises that exception (throws frame::PyErrSet).
[[noreturn]] void raise_tunnel(const tunnels::TunnelError& error);

// ---------------------------------------------------------------- classes

struct ProcessHandle {
  // The struct holds only the registry id and a pid, never the process itself.
  static constexpr const char* kPythonName = "ProcessHandle";
  // Key into the process registry; every method looks the child up by it.
  std::string id;
  // Captured when the process is stored; 0 when no running pid was known, and not refreshed after
  // the child ends.
  std::uint32_t pid = 0;

  static PyObject* get_pid(ProcessHandle& self);
  static PyObject* kill(ProcessHandle& self, frame::Args& a);
  static PyObject* poll(ProcessHandle& self, frame::Args& a);
  static PyObject* wait(ProcessHandle& self, frame::Args& a);

  // Read-only: the setter is nullptr.
  static constexpr frame::Property<ProcessHandle> kPid{"pid", &get_pid, nullptr};
  static constexpr frame::Method<ProcessHandle> kKill{"kill", "($self)", frame::Access::Shared, &kill};
  // An alias pointing at the same kill function, so terminate and kill act the same.
  static constexpr frame::Method<ProcessHandle> kTerminate{"terminate", "($self)", frame::Access::Shared, &kill};
  static constexpr frame::Method<ProcessHandle> kPoll{"poll", "($self)", frame::Access::Shared, &poll};
  // timeout_s=None waits with no limit; a number bounds the wait, and the call returns None on
  // timeout.
  static constexpr frame::Method<ProcessHandle> kWait{"wait", "($self, timeout_s=None)", frame::Access::Shared, &wait};

  static std::vector<PyMethodDef> methods() {
    return {frame::method<kKill>(), frame::method<kTerminate>(), frame::method<kPoll>(), frame::method<kWait>()};
  }
  static std::vector<PyGetSetDef> getset() { return {frame::property<kPid>()}; }
};

// Filled by tunnel_open; the Python name keeps the Py suffix, unlike the record class
// TunnelHandle.
struct TunnelHandlePy {
  static constexpr const char* kPythonName = "TunnelHandlePy";
  std::string url;
  std::string hostname;
  std::uint16_t local_port = 0;
  std::string backend;
  // Set only when the opened tunnel came with a lease; close() uses it before process_id.
  std::optional<std::string> lease_id;
  // Copied from the opened tunnel; close() uses it only when there is no lease_id.
  std::optional<std::uint64_t> process_id;

  static PyObject* get_url(TunnelHandlePy& self);
  static PyObject* get_hostname(TunnelHandlePy& self);
  static PyObject* get_local_port(TunnelHandlePy& self);
  static PyObject* get_backend(TunnelHandlePy& self);
  static PyObject* get_lease_id(TunnelHandlePy& self);
  static PyObject* get_process_id(TunnelHandlePy& self);
  static PyObject* close(TunnelHandlePy& self, frame::Args& a);

  // All six properties are read-only, so the fields stay as tunnel_open filled them.
  static constexpr frame::Property<TunnelHandlePy> kUrl{"url", &get_url, nullptr};
  static constexpr frame::Property<TunnelHandlePy> kHostname{"hostname", &get_hostname, nullptr};
  static constexpr frame::Property<TunnelHandlePy> kLocalPort{"local_port", &get_local_port, nullptr};
  static constexpr frame::Property<TunnelHandlePy> kBackend{"backend", &get_backend, nullptr};
  static constexpr frame::Property<TunnelHandlePy> kLeaseId{"lease_id", &get_lease_id, nullptr};
  static constexpr frame::Property<TunnelHandlePy> kProcessId{"process_id", &get_process_id, nullptr};
  static constexpr frame::Method<TunnelHandlePy> kClose{"close", "($self)", frame::Access::Shared, &close};

  static std::vector<PyMethodDef> methods() { return {frame::method<kClose>()}; }
  static std::vector<PyGetSetDef> getset() {
    return {frame::property<kUrl>(),     frame::property<kHostname>(), frame::property<kLocalPort>(),
            frame::property<kBackend>(), frame::property<kLeaseId>(),  frame::property<kProcessId>()};
  }
};

struct LeaseClientPy {
  static constexpr const char* kPythonName = "LeaseClient";
  // Stored by value; each method copies it before calling the library.
  tunnels::LeaseClient client;

  static LeaseClientPy construct(frame::Args& a);
  static PyObject* create_lease(LeaseClientPy& self, frame::Args& a);
  static PyObject* heartbeat(LeaseClientPy& self, frame::Args& a);
  static PyObject* release(LeaseClientPy& self, frame::Args& a);
  static PyObject* list_leases(LeaseClientPy& self, frame::Args& a);

  // local_host and reuse_connector are read as a plain string and bool, and the port as a 16-bit
  // integer.
  static constexpr frame::Method<LeaseClientPy> kCreate{
      "create_lease",
      "($self, client_instance_id, local_port, local_host=\"127.0.0.1\", app_name=None, requested_ttl_seconds=3600, "
      "reuse_connector=True, idempotency_key=None)",
      frame::Access::Shared, &create_lease};
  // Returns a 2-tuple of the server's action text and next value.
  static constexpr frame::Method<LeaseClientPy> kHeartbeat{
      "heartbeat", "($self, lease_id, connected_to_edge=False, gateway_ready=False, local_ready=False, last_error=None)",
      frame::Access::Shared, &heartbeat};
  static constexpr frame::Method<LeaseClientPy> kRelease{"release", "($self, lease_id)", frame::Access::Shared,
                                                         &release};
  // Returns a list of LeaseInfo objects whose repr hides lease secrets.
  static constexpr frame::Method<LeaseClientPy> kList{
      "list_leases", "($self, client_instance_id=None, include_expired=False)", frame::Access::Shared, &list_leases};

  static std::vector<PyMethodDef> methods() {
    return {frame::method<kCreate>(), frame::method<kHeartbeat>(), frame::method<kRelease>(), frame::method<kList>()};
  }
};

// Declares a record class from just the tunnels type name: Record is tunnels::Name and the Python
// name is Name as a string, so TunnelHandleModelPy shows in Python as "TunnelHandle".
#define ORVAN_TUNNEL_RECORD_CLASS(Cls, Name)           \
  struct Cls {                                         \
    using Record = tunnels::Name;                      \
    static constexpr const char* kPythonName = #Name; \
  };

ORVAN_TUNNEL_RECORD_CLASS(LeaseInfoPy, LeaseInfo)
ORVAN_TUNNEL_RECORD_CLASS(DiagnosticsPy, Diagnostics)
ORVAN_TUNNEL_RECORD_CLASS(GatewayStatusPy, GatewayStatus)
ORVAN_TUNNEL_RECORD_CLASS(ConnectorStatusPy, ConnectorStatus)
ORVAN_TUNNEL_RECORD_CLASS(TunnelHandleModelPy, TunnelHandle)

#undef ORVAN_TUNNEL_RECORD_CLASS

// Type getters of the record classes whose repr hides lease secrets.
PyTypeObject* lease_info_type();
// Like lease_info_type, patches the repr before returning the type.
PyTypeObject* tunnel_handle_model_type();

// ------------------------------------------------------------- functions

PyObject* open_quick_tunnel(frame::Args& a);
PyObject* open_quick_tunnel_with_dns_verification(frame::Args& a);
PyObject* open_managed_tunnel(frame::Args& a);
PyObject* open_managed_tunnel_with_connection_wait(frame::Args& a);
// Takes a ProcessHandle and returns None even for one already removed.
PyObject* stop_tunnel(frame::Args& a);
PyObject* rotate_tunnel(frame::Args& a);
PyObject* create_tunnel(frame::Args& a);
PyObject* verify_tunnel_dns_resolution(frame::Args& a);
PyObject* wait_for_health_check(frame::Args& a);
PyObject* tunnel_open(frame::Args& a);
PyObject* get_cloudflared_path(frame::Args& a);
PyObject* ensure_cloudflared_installed(frame::Args& a);
PyObject* require_cloudflared(frame::Args& a);
PyObject* is_port_available(frame::Args& a);
PyObject* find_available_port(frame::Args& a);
PyObject* kill_port(frame::Args& a);
PyObject* acquire_port(frame::Args& a);

}  // namespace py_tunnels
