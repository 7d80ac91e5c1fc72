"""Stand-in for the host's prompt loader: `load_prompt` serves texts from the installed prompt store."""

import importlib


def load_prompt(name):
    """Return the stored prompt `name`; FileNotFoundError when the store has none by that name."""
    # Imported per call: ImportError here means the prompt store is not built.
    store = importlib.import_module("tarnis.sec.closed_loop._umbrast")
    return store.get_prompt(name)
