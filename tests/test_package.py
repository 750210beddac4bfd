"""The top-level package: lazy names, version, cheap imports, and the README's
examples."""

import importlib.metadata
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quartz_kit

NAMES = {
    "freeze": "frozen",
    "is_primitive": "frozen",
    "thaw": "frozen",
    "FrozenDict": "frozen",
    "NullFrozenDict": "frozen",
    "LRUCache": "recency_map",
    "TTLCache": "expiring_map",
    "StringCursor": "text_scanner",
    "TextScanner": "scanner",
    "ScanError": "scanner",
    "SimpooQueue": "plain_fifo",
    "enable_pickling": "_pickling",
    "lru_cache": "memo",
}


def loaded_after(code):
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            code + "\nimport sys, json\n"
            "print(json.dumps(sorted(m for m in sys.modules if m.startswith('quartz_kit.'))))",
        ],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    return json.loads(out.stdout)


def test_import_is_cheap_and_modules_are_independent():
    assert loaded_after("import quartz_kit") == []
    assert loaded_after("import quartz_kit.text_scanner") == ["quartz_kit.common", "quartz_kit.text_scanner"]
    assert loaded_after("from quartz_kit import LRUCache") == [
        "quartz_kit.common",
        "quartz_kit.recency_map",
        "quartz_kit.utils",
    ]


@pytest.mark.parametrize("name, module", sorted(NAMES.items()))
def test_top_level_names_are_the_module_objects(name, module):
    mod = __import__(f"quartz_kit.{module}", fromlist=[name])
    assert getattr(quartz_kit, name) is getattr(mod, name)
    assert name in quartz_kit.__all__ and name in dir(quartz_kit)


def test_dir_shows_public_names_and_dunders_only():
    names = dir(quartz_kit)
    assert set(quartz_kit.__all__) == set(NAMES) | {"get_include"} and set(quartz_kit.__all__) <= set(names)
    assert [n for n in names if n not in quartz_kit.__all__ and not (n.startswith("__") and n.endswith("__"))] == []
    assert {"__version__", "__all__", "__name__"} <= set(names)
    # dir() lists the lazy names without importing them, and `import *` takes them all
    assert loaded_after("import quartz_kit; dir(quartz_kit)") == []
    star: dict[str, object] = {}
    exec("from quartz_kit import *", star)
    assert {n for n in star if not n.startswith("__")} == set(NAMES) | {"get_include"}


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


README = Path(__file__).resolve().parent.parent / "README.md"

# Every ```python block runs as it stands (one process, in the README's order,
# each block in a namespace of its own), and every ```pycon block is a doctest
# whose output must be printed exactly as shown. A child interpreter keeps
# enable_pickling() and the like out of this process.
README_RUNNER = r"""
import doctest, re, sys, textwrap, traceback
text = open(sys.argv[1], encoding="utf-8").read()
failed = 0
block = re.compile(r"^( *)```(python|pycon)\n(.*?)^\1```", re.S | re.M)
for number, match in enumerate(block.finditer(text), 1):
    indent, language, body = match.groups()
    code = textwrap.dedent(body)
    line = text.count("\n", 0, match.start()) + 2
    name = f"README.md:{line}"
    if language == "python":
        try:
            exec(compile(code, name, "exec"), {"__name__": f"readme_{number}"})
        except Exception:
            failed += 1
            print(f"{name} failed:", traceback.format_exc(), sep="\n")
    else:
        test = doctest.DocTestParser().get_doctest(code, {}, name, "README.md", line - 1)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        failed += runner.run(test, out=sys.stdout.write).failed
print("blocks:", number)
sys.exit(1 if failed else 0)
"""


def test_readme_examples_run_as_printed():
    text = README.read_text(encoding="utf-8")
    assert re.search(r"^ *```pycon$", text, re.M) and re.search(r"^```python$", text, re.M)
    out = subprocess.run(
        [sys.executable, "-c", README_RUNNER, str(README)], capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stdout + out.stderr
