"""Stand-in for ``orvan_ai.core.tunnels``: only the error module lives here."""
