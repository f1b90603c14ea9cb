"""The package's main job on local defaults.

Shows where this environment points the SDK (backend, frontend, job routes)
and, given a TOML or JSON optimization configuration, loads and expands it
the way a job submission would, printing the result as JSON. Nothing is sent
over the network.

    python3 scripts/main_job.py [config.toml]
"""
import json
import sys

import orvan_ai_py as core


def main(argv):
    print(f"orvan_ai_py: {len(core.__all__)} entries registered")
    print(f"backend:   {core.backend_url_base()}")
    print(f"frontend:  {core.frontend_url_base()}")
    version = core.optimization_route_gepa_api_version()
    print(f"jobs:      {core.join_url(core.backend_url_api(), core.optimization_route_offline_jobs_base(version))}")
    if len(argv) > 1 and hasattr(core, "load_toml"):
        path = argv[1]
        config = core.load_toml(path) if path.endswith(".toml") else core.load_json_to_dict(path)
        if hasattr(core, "expand_config"):
            config = core.expand_config(config)
        print(json.dumps(config, indent=2, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
