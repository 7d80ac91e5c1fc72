"""Main job of the stand-in host: load every built module and list its entry points, then start a
run from the example design bundle the way the orchestrator does (intake), verify hand-written
gates (examples/verify_example.py), and take one proposal request through dispatch_proposer on the
default path (scripted model) and the agent-fleet path (fake agent), verifying what it returns
(examples/propose_example.py). Every gate ends on its final verdict and the engine that decided
it; the job ends with a summary table and the total time. A module that is not built yet is
reported and skipped. Exits 1 if a known-wrong gate is accepted by any engine.
"""

import argparse
import importlib
import pathlib
import shutil
import sys
import tempfile
import time

# Every extension module the build installs. `_gate_policy` is private: the host's tool wrappers
# call it (the design-text policy), the job itself does not.
MODULES = ["_proposer", "sorvane", "pentrove", "tiskel", "_quandrel", "flumet", "corbisk",
           "wembrol", "_yarrent", "_nivlock", "brissom", "_umbrast", "_gate_policy"]

EXAMPLE_BUNDLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "bundle_counter"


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


def run_intake(corbisk, example=EXAMPLE_BUNDLE):
    """Load, pre-elaborate and hint the example bundle, on a copy so the example stays clean."""
    with tempfile.TemporaryDirectory(prefix="tarnis_run_") as tmp:
        bundle = pathlib.Path(tmp) / example.name
        shutil.copytree(example, bundle)
        sig = corbisk.load_signature(bundle)
        target = sig.get("target_module", "unknown")
        print(f"intake: {example.name}: target module {target}, gold {sig.get('gold_sv')}, "
              f"dep_files {sig.get('dep_files')}, parameters "
              + ", ".join(f"{p.get('name')}={p.get('concrete_for_sec')}" for p in sig.get("parameters") or []))

        deps = corbisk.discover_dependencies(bundle / sig["gold_sv"])
        print("intake: sibling module files the gold instantiates: "
              + (", ".join(p.name for p in deps) if deps else "none"))

        corbisk.elaborate_gold_to_verilog(sig, bundle, target, bundle / "_work")
        if sig.get("_gold_pre_elaborated"):
            flat = (bundle / sig["_gold_elab_sv"]).read_text()
            modules = [line.split()[1].split("(")[0] for line in flat.splitlines() if line.startswith("module ")]
            print(f"intake: gold flattened by yosys into {sig['_gold_elab_sv']} "
                  f"({len(flat.splitlines())} lines, module(s) {', '.join(modules)}); "
                  f"dep_files {sig['dep_files']}, was {sig['_original_dep_files']}")
        else:
            print("intake: gold not pre-elaborated (yosys missing or failed); the run uses the unflattened gold")

        patterns = corbisk.detect_and_inject_pattern_invariants(sig, bundle)
        print(f"intake: {len(patterns)} structural pattern(s) found; proposer_hints now holds "
              f"{len(sig.get('proposer_hints', []))} record(s)")
        for hint in sig.get("proposer_hints", []):
            for line in str(hint.get("hint", "")).splitlines():
                print(f"  | {line}")
    return sig


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/run",
        description="Install what is missing, build, and run the main job on the host stand-in: list the "
                    "built modules, run intake on a copy of examples/bundle_counter, verify hand-written gates "
                    "(examples/verify_example.py) and the proposals of one scripted request "
                    "(examples/propose_example.py), then print a summary table. No model or agent is reached.",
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
    corbisk = loaded.get("corbisk")
    if corbisk is None:
        print("intake: corbisk not built yet, skipped")
    elif not EXAMPLE_BUNDLE.is_dir():
        print(f"intake: example bundle not found at {EXAMPLE_BUNDLE}, skipped")
    else:
        try:
            run_intake(corbisk)
        except Exception as exc:  # report and fail the job, but keep the listing above
            print(f"intake failed: {type(exc).__name__}: {exc}")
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
