"""Main job of the stand-in host: load every built module and list its entry points, then verify
hand-written gates from the example design bundles the way the orchestrator does, intake first
(examples/verify_example.py: intake, then every gate against the gold intake flattened), and take
one proposal request through dispatch_proposer on the default path (scripted model) and the
agent-fleet path (fake agent), verifying what it returns (examples/propose_example.py). Every
gate ends on its final verdict and the engine that decided it; the job ends with a summary table
and the total time. A module that is not built yet is reported and skipped. Exits 1 if a
known-wrong gate is accepted by any engine.
"""

import argparse
import importlib
import pathlib
import sys
import time

# Every extension module the build installs. `_gate_policy` is private: the host's tool wrappers
# call it (the design-text policy), the job itself does not.
MODULES = ["_proposer", "sorvane", "pentrove", "tiskel", "_quandrel", "flumet", "corbisk",
           "wembrol", "_yarrent", "_nivlock", "brissom", "_umbrast", "_gate_policy"]


def list_modules():
    loaded = {}
    for name in MODULES:
        path = "tarnis.sec.closed_loop." + name
        try:
            mod = importlib.import_module(path)
        except ImportError as exc:
            if isinstance(exc, ModuleNotFoundError) and exc.name == path:
                print(f"{path}: not built yet")
            else:  # built, but a host module it needs is missing
                print(f"{path}: cannot load: {exc}")
            continue
        loaded[name] = mod
        names = getattr(mod, "__all__", None) or [n for n in dir(mod) if not n.startswith("_")]
        print(f"{path}: {', '.join(names)}")
    print(f"{len(loaded)} module(s) loaded")
    return loaded


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/run",
        description="Install what is missing, build, and run the main job on the host stand-in: list the "
                    "built modules, run intake on copies of the example bundles and verify hand-written gates "
                    "against the flattened gold (examples/verify_example.py), verify the proposals of one "
                    "scripted request (examples/propose_example.py), then print a summary table. No model or "
                    "agent is reached.",
        epilog="Environment: PYTHON (the interpreter; default .venv/bin/python), TARNIS_TOOLS_PYTHON (the "
               "interpreter SymbiYosys runs under; default PYTHON). Exit status 1 if a known-wrong gate is "
               "accepted or the job fails.")
    return parser.parse_args(argv)


def main(argv=None):
    parse_args(sys.argv[1:] if argv is None else argv)
    start = time.monotonic()
    loaded = list_modules()
    if not loaded:
        return 1
    if "sorvane" not in loaded:
        print("verification: sorvane not built yet, skipped")
        return 0
    verify = load_example("verify_example.py")
    if verify is None:
        print("verification: example driver not found, skipped")
        return 0
    verify.print_engines()
    rows = []
    verify.run(rows)
    missing = [name for name in ("_yarrent", "_nivlock", "wembrol", "_proposer") if name not in loaded]
    propose = None if missing else load_example("propose_example.py")
    if missing:
        print(f"proposals: {', '.join(missing)} not loaded, skipped")
    elif propose is None:
        print("proposals: example driver not found, skipped")
    else:
        propose.run(rows, verify)
    return verify.finish_job(rows, time.monotonic() - start)


def load_example(name):
    """One example driver from examples/ (hand-written gates, or one proposal request with a
    scripted model and the fake agent), or None when it is missing."""
    import importlib.util

    script = pathlib.Path(__file__).resolve().parent.parent / "examples" / name
    if not script.is_file():
        return None
    spec = importlib.util.spec_from_file_location(script.stem, script)
    driver = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(driver)
    return driver


if __name__ == "__main__":
    sys.exit(main())
