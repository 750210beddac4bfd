"""What the built wheel ships (checked when the test command names the wheel)."""

import os
import zipfile

import pytest

MODULES = ["common", "utils", "frozen", "recency_map", "text_scanner", "plain_fifo", "memo", "scanner", "expiring_map"]
PUBLIC_HEADERS = ["common", "utils", "frozen", "recency_map", "text_scanner", "scanner", "plain_fifo", "capi", "expiring_map"]


@pytest.fixture(scope="module")
def wheel_files():
    path = os.environ.get("QK_WHEEL")
    if not path:
        pytest.skip("QK_WHEEL is set by `bash dev.sh test` to the wheel under test")
    with zipfile.ZipFile(path) as wheel:
        return wheel.namelist()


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
