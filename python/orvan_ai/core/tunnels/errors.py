"""Stand-in for the kit's ``orvan_ai.core.tunnels.errors``.

The native module's tunnel functions raise these classes, each called with
one positional argument: the failure's message without its display prefix.
DNS, process and WebSocket failures share the general ``TunnelError``.
"""

from __future__ import annotations

from orvan_ai.core.errors import OrvanError


class TunnelError(OrvanError):
    """A tunnel failure."""


class TunnelConfigurationError(TunnelError):
    """The tunnel's configuration is incomplete or invalid."""


class TunnelAPIError(TunnelError):
    """The backend's tunnel API refused or failed a request."""


class LeaseError(TunnelError):
    """A tunnel lease could not be created, renewed or released."""


class ConnectorError(TunnelError):
    """The shared connector process failed."""


class GatewayError(TunnelError):
    """The local gateway failed."""


class LocalAppError(TunnelError):
    """The local app behind the tunnel is not reachable or not healthy."""
