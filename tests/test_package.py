"""The top-level package: lazy names, version, and cheap imports."""

import importlib.metadata
import json
import subprocess
import sys

import pytest

import quartz_kit

NAMES = {
    "freeze": "frozen",
    "is_primitive": "frozen",
    "FrozenDict": "frozen",
    "NullFrozenDict": "frozen",
    "LRUCache": "recency_map",
    "StringCursor": "text_scanner",
    "SimpooQueue": "plain_fifo",
}


def loaded_after(code):
    out = subprocess.run(
        [sys.executable, "-c", code + "\nimport sys, json\n"
         "print(json.dumps(sorted(m for m in sys.modules if m.startswith('quartz_kit.'))))"],
        capture_output=True, text=True, timeout=60, check=True,
    )
    return json.loads(out.stdout)


def test_import_is_cheap_and_modules_are_independent():
    assert loaded_after("import quartz_kit") == []
    assert loaded_after("import quartz_kit.text_scanner") == ["quartz_kit.common", "quartz_kit.text_scanner"]
    assert loaded_after("from quartz_kit import LRUCache") == [
        "quartz_kit.common", "quartz_kit.recency_map", "quartz_kit.utils"
    ]


@pytest.mark.parametrize("name, module", sorted(NAMES.items()))
def test_top_level_names_are_the_module_objects(name, module):
    mod = __import__(f"quartz_kit.{module}", fromlist=[name])
    assert getattr(quartz_kit, name) is getattr(mod, name)
    assert name in quartz_kit.__all__ and name in dir(quartz_kit)


def test_version_and_unknown_names():
    try:
        installed = importlib.metadata.version("quartz_kit")
    except importlib.metadata.PackageNotFoundError:  # imported from a build tree
        installed = quartz_kit.__version__
    assert quartz_kit.__version__ == installed
    with pytest.raises(AttributeError, match="has no attribute 'nope'"):
        quartz_kit.nope  # noqa: B018
    with pytest.raises(ImportError):
        from quartz_kit import nope  # noqa: F401
