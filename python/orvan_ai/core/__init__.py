"""Stand-in for ``orvan_ai.core``: only the error modules live here."""
