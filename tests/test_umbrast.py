import os
import uuid

import pytest

import tarnis.sec.closed_loop._umbrast as umbrast


@pytest.fixture
def vault(tmp_path, monkeypatch):
    """Point the module at a private prompt directory and hand out fresh prompt names."""
    monkeypatch.setattr(umbrast, "__file__", str(tmp_path / "_umbrast.so"))
    (tmp_path / "_umbrast").mkdir()

    def new(text=None):
        name = "p_" + uuid.uuid4().hex
        path = tmp_path / "_umbrast" / (name + ".txt")
        if text is not None:
            path.write_bytes(text.encode())
        return name, path

    return new


def test_shipped_prompt_is_served():
    text = umbrast.get_prompt("proposer_system")
    assert text.startswith("You are an expert in RTL design")
    assert text.endswith("\n")


@pytest.mark.parametrize(
    "raw, expected",
    [("line one\nline two\n", "line one\nline two\n"), ("", ""), ("a\r\nb\rc", "a\nb\nc"), ("  keep  ", "  keep  ")],
)
def test_text_read_whole_with_universal_newlines(vault, raw, expected):
    name, _ = vault(raw)
    assert umbrast.get_prompt(name) == expected
    assert umbrast._PROMPT_CACHE[name] == expected


@pytest.mark.parametrize("change", ["edit", "delete"])
def test_cached_text_survives_file_changes(vault, change):
    name, path = vault("first")
    assert umbrast.get_prompt(name) == "first"
    if change == "edit":
        path.write_text("second")
    else:
        path.unlink()
    assert umbrast.get_prompt(name=name) == "first"


def test_miss_is_not_cached_and_names_expected_file(vault, tmp_path):
    name, path = vault()
    with pytest.raises(FileNotFoundError) as err:
        umbrast.get_prompt(name)
    assert str(err.value) == f"Prompt '{name}' not found in vault. Expected at {path}"
    assert name not in umbrast._PROMPT_CACHE
    path.write_text("now here")
    assert umbrast.get_prompt(name) == "now here"


def test_directory_counts_as_missing(vault):
    name, path = vault()
    path.mkdir()
    with pytest.raises(FileNotFoundError):
        umbrast.get_prompt(name)


def test_symlink_to_file_counts(vault, tmp_path):
    target = tmp_path / "elsewhere.txt"
    target.write_text("linked")
    name, path = vault()
    os.symlink(target, path)
    assert umbrast.get_prompt(name) == "linked"


@pytest.mark.parametrize("name", ["../secret", "a/b", "..", "a\\b", "x\0y"])
def test_escaping_names_refused(vault, tmp_path, name):
    (tmp_path / "secret.txt").write_text("outside")
    with pytest.raises(ValueError):
        umbrast.get_prompt(name)


def test_undecodable_file_raises_and_is_not_cached(vault):
    name, path = vault()
    path.write_bytes(b"\xff\xfe bad")
    with pytest.raises(UnicodeDecodeError):
        umbrast.get_prompt(name)
    assert name not in umbrast._PROMPT_CACHE


@pytest.mark.parametrize("bad", [None, 3, b"proposer_system"])
def test_name_must_be_text(bad):
    with pytest.raises(TypeError, match="name"):
        umbrast.get_prompt(bad)
