"""What the built wheel and source distribution ship (checked when the test
command names them: `bash dev.sh test` does)."""

import os
import tarfile
import zipfile
from email.parser import HeaderParser

import pytest

MODULES = ["common", "utils", "frozen", "recency_map", "text_scanner", "plain_fifo", "memo", "scanner"]
PUBLIC_HEADERS = ["common", "utils", "frozen", "recency_map", "text_scanner", "scanner", "plain_fifo", "capi"]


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
