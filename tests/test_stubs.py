"""The typed stubs shipped with the modules are generated at build time; the committed copies
(stubs/) must match them, so a signature change shows in review (scripts/stubs refreshes them)."""
import importlib
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
COMMITTED = sorted((ROOT / "stubs").glob("*.pyi"))


def installed_dir():
    return pathlib.Path(importlib.import_module("tarnis.sec.closed_loop.tiskel").__file__).parent


def test_every_built_module_has_a_committed_stub_and_py_typed_ships():
    built = {p.name.split(".")[0] for p in installed_dir().glob("*.so")}
    assert built == {p.stem for p in COMMITTED}
    assert (installed_dir() / "py.typed").is_file()


@pytest.mark.parametrize("stub", COMMITTED, ids=lambda p: p.stem)
def test_committed_stub_matches_the_generated_one(stub):
    generated = installed_dir() / stub.name
    assert generated.is_file(), f"the build shipped no {stub.name}"
    assert stub.read_text() == generated.read_text(), f"stubs/{stub.name} is stale: run scripts/stubs"
