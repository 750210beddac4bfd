"""What the built wheel and source distribution ship (checked when the test
command names them: `bash dev.sh test` does)."""

import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from email.parser import HeaderParser

import pytest
from modules import MODULES

PUBLIC_HEADERS = [
    "common",
    "utils",
    "frozen",
    "recency_map",
    "text_scanner",
    "scanner",
    "plain_fifo",
    "capi",
    "expiring_map",
]


@pytest.fixture(scope="module")
def wheel_files():
    path = os.environ.get("QK_WHEEL")
    if not path:
        pytest.skip("QK_WHEEL is set by `bash dev.sh test` to the wheel under test")
    with zipfile.ZipFile(path) as wheel:
        return {name: wheel.read(name) for name in wheel.namelist()}


@pytest.fixture(scope="module")
def sdist_files():
    path = os.environ.get("QK_SDIST")
    if not path:
        pytest.skip("QK_SDIST is set by `bash dev.sh test` to the source distribution under test")
    with tarfile.open(path) as sdist:
        return {m.name.split("/", 1)[1]: sdist.extractfile(m).read() for m in sdist.getmembers() if m.isfile()}


def read_license():
    here = os.path.join(os.path.dirname(__file__), os.pardir, "LICENSE")
    with open(here, "rb") as f:
        return f.read()


def test_license_text_is_mit():
    text = read_license().decode()
    assert text.startswith("MIT License") and "quartz_kit developers" in text


def test_wheel_ships_the_license_and_declares_it(wheel_files):
    [metadata] = [name for name in wheel_files if name.endswith(".dist-info/METADATA")]
    dist_info = metadata.rsplit("/", 1)[0]
    assert wheel_files[f"{dist_info}/licenses/LICENSE"] == read_license()
    headers = HeaderParser().parsestr(wheel_files[metadata].decode())
    assert headers["License-Expression"] == "MIT" and headers.get_all("License-File") == ["LICENSE"]
    assert "Programming Language :: Python :: 3.12" in headers.get_all("Classifier")
    assert headers["Description-Content-Type"] == "text/markdown" and "# quartz_kit" in headers.get_payload()


def test_sdist_ships_the_license_and_no_images(sdist_files):
    assert sdist_files["LICENSE"] == read_license()
    assert "License-Expression: MIT" in sdist_files["PKG-INFO"].decode()
    images = [name for name in sdist_files if name.endswith((".png", ".svg", ".jpg", ".gif"))]
    assert images == []
    assert {"dev.sh", "README.md", "pyproject.toml"} <= set(sdist_files)


def test_sdist_ships_the_frame_sources(sdist_files):
    frame = os.path.join(os.path.dirname(__file__), os.pardir, "src", "quartz_kit", "frame")
    expected = {f"src/quartz_kit/frame/{name}" for name in os.listdir(frame)}
    assert expected and expected <= set(sdist_files)


def test_wheel_ships_the_modules_and_their_stubs(wheel_files):
    package = {name.split("/", 1)[1] for name in wheel_files if name.startswith("quartz_kit/")}
    for module in MODULES:
        assert any(f.startswith(f"{module}.cpython-") and f.endswith(".so") for f in package), module
        assert f"{module}.pyi" in package
    assert {"__init__.py", "py.typed"} <= package


def test_wheel_ships_the_public_headers_only(wheel_files):
    headers = {name for name in wheel_files if name.endswith(".hpp")}
    assert headers == {f"quartz_kit/include/quartz_kit/{h}.hpp" for h in PUBLIC_HEADERS}


def test_wheel_ships_nothing_else(wheel_files):
    for name in wheel_files:
        top = name.split("/", 1)[0]
        assert top == "quartz_kit" or top.startswith("quartz_kit-"), name
        public = name.startswith("quartz_kit/include/quartz_kit/") and name.endswith(".hpp")
        assert public or not name.endswith((".cpp", ".hpp", ".o", ".txt")) or name.endswith("RECORD"), name
        assert "/tests/" not in name and "/build/" not in name, name


# --- dev.sh outside a git checkout ---------------------------------------------

ROOT = os.path.join(os.path.dirname(__file__), os.pardir)


def dev_sh_function(tree, name):
    """Runs one function of the tree's dev.sh (its task dispatcher cut off, in
    a copy beside it, so that it finds the tree as dev.sh does)."""
    with open(tree / "dev.sh") as f:
        functions = f.read().split("\ntask=")[0]
    (tree / "dev_functions.sh").write_text(functions)
    run = subprocess.run(
        ["bash", "-c", f"source ./dev_functions.sh && {name}"], cwd=tree, capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


@pytest.fixture
def unpacked(tmp_path):
    """A copy of the files the build and the demo read, as an unpacked source
    archive has them: no .git anywhere above."""
    if shutil.which("bash") is None or sys.platform == "win32":
        pytest.skip("dev.sh needs bash and GNU tools")
    tree = tmp_path / "quartz_kit-src"
    for name in ("dev.sh", "pyproject.toml", "README.md", "LICENSE", "CMakeLists.txt"):
        shutil.copy(os.path.join(ROOT, name), tree / name if tree.exists() else _mkdir(tree) / name)
    shutil.copytree(os.path.join(ROOT, "src"), tree / "src", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(os.path.join(ROOT, "examples"), tree / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    (tree / "build").mkdir()
    (tree / "build" / "junk.o").write_text("never hashed")
    return tree


def _mkdir(path):
    path.mkdir(parents=True)
    return path


def test_dev_sh_lists_sources_without_git(unpacked):
    listed = dev_sh_function(unpacked, "list_sources | tr '\\0' '\\n'").splitlines()
    assert "dev.sh" in listed and "src/quartz_kit/frame.hpp" in listed and "examples/demo.py" in listed
    assert not any(name.startswith(("build/", "./")) for name in listed)


def test_dev_sh_rebuilds_only_when_what_the_build_reads_changes(unpacked):
    before = dev_sh_function(unpacked, "build_hash"), dev_sh_function(unpacked, "sources_hash")
    with open(unpacked / "examples" / "demo.py", "a") as f:
        f.write("# edited\n")
    after_example = dev_sh_function(unpacked, "build_hash"), dev_sh_function(unpacked, "sources_hash")
    assert after_example[0] == before[0] and after_example[1] != before[1]
    with open(unpacked / "src" / "quartz_kit" / "common.hpp", "a") as f:
        f.write("// edited\n")
    assert dev_sh_function(unpacked, "build_hash") != before[0]
