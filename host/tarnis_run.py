"""Main job of the stand-in host: load every built module and list its entry points.

The verification road (intake, proposals, gates, equivalence cascade) plugs in here as the
modules that carry it are built.
"""

import importlib
import sys

MODULES = ["_proposer", "sorvane", "pentrove", "tiskel", "_quandrel", "flumet", "corbisk",
           "wembrol", "_yarrent", "_nivlock", "brissom", "_umbrast"]


def main(argv=None):
    loaded = 0
    for name in MODULES:
        path = "tarnis.sec.closed_loop." + name
        try:
            mod = importlib.import_module(path)
        except ModuleNotFoundError:
            print(f"{path}: not built yet")
            continue
        loaded += 1
        names = getattr(mod, "__all__", None) or [n for n in dir(mod) if not n.startswith("_")]
        print(f"{path}: {', '.join(names)}")
    print(f"{loaded} module(s) loaded")
    return 0 if loaded else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
