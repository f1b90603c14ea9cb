"""Stand-in for the kit's Python package ``orvan_ai``.

The real kit is a separate Python package that imports the native module
``orvan_ai_py``. This small package holds only what the native module looks
up at run time (the exception classes of ``orvan_ai.core.errors`` and
``orvan_ai.core.tunnels.errors``), so that the extension can be exercised
without the kit installed.
"""
