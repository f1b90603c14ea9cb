"""The package's main job on local defaults: import the native module and
show what it resolves from this environment."""
import orvan_ai_py

print(f"orvan_ai_py: {len(orvan_ai_py.__all__) if hasattr(orvan_ai_py, '__all__') else 0} entries registered")
