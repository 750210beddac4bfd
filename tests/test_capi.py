"""The native interface as another project uses it: an extension built now, in
a temporary folder, against the installed headers (quartz_kit.get_include())
only, driving every type through its method table."""

import ctypes
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import quartz_kit
from quartz_kit import (
    FrozenDict,
    LRUCache,
    ScanError,
    SimpooQueue,
    StringCursor,
    TextScanner,
    TTLCache,
    common,
    freeze,
    plain_fifo,
)

PROJECT = pathlib.Path(__file__).parent / "capi_consumer"


def find_cmake():
    # the test environment's own cmake (a pip package) first
    here = pathlib.Path(sys.executable).parent / "cmake"
    return str(here) if here.exists() else shutil.which("cmake")


def find_compiler():
    for name in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


@pytest.fixture(scope="module")
def consumer(tmp_path_factory):
    cmake, cxx = find_cmake(), find_compiler()
    if not cmake or not cxx:
        pytest.skip("needs cmake and a C++ compiler to build an outside extension")
    build = tmp_path_factory.mktemp("capi_consumer")
    # The sanitizer run preloads its runtime into this process; the compiler
    # and cmake must not inherit it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env["CXX"] = cxx
    configure = [
        cmake,
        "-S",
        str(PROJECT),
        "-B",
        str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DQUARTZ_KIT_INCLUDE={quartz_kit.get_include()}",
        f"-DQUARTZ_KIT_NATIVE_LONG32={'ON' if common._native_long_bits == 32 else 'OFF'}",
    ]
    ninja = pathlib.Path(sys.executable).parent / "ninja"
    if ninja.exists() or shutil.which("ninja"):
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja if ninja.exists() else shutil.which('ninja')}"]
    for command in (configure, [cmake, "--build", str(build)]):
        run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)
        assert run.returncode == 0, run.stdout + run.stderr
    [built] = build.glob("capi_consumer*.so")
    spec = importlib.util.spec_from_file_location("capi_consumer", built)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


HEADERS = {
    "capi.hpp",
    "common.hpp",
    "utils.hpp",
    "frozen.hpp",
    "recency_map.hpp",
    "text_scanner.hpp",
    "scanner.hpp",
    "plain_fifo.hpp",
    "expiring_map.hpp",
}


def test_get_include_holds_the_public_headers():
    folder = pathlib.Path(quartz_kit.get_include()) / "quartz_kit"
    assert {p.name for p in folder.glob("*.hpp")} == HEADERS
    assert "get_include" in quartz_kit.__all__


@pytest.mark.parametrize("header", sorted(HEADERS))
def test_each_header_compiles_on_its_own(header, tmp_path):
    cxx = find_compiler()
    if not cxx:
        pytest.skip("needs a C++ compiler")
    unit = tmp_path / "unit.cpp"
    unit.write_text(f"#include <quartz_kit/{header}>\nint main() {{ return 0; }}\n")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    command = [
        cxx,
        *os.environ.get("CXXFLAGS", "").split(),
        "-std=c++20",
        "-Wall",
        "-Wextra",
        "-Werror",
        "-pedantic",
        "-fsyntax-only",
        f"-I{quartz_kit.get_include()}",
        f"-I{sysconfig.get_paths()['include']}",
        str(unit),
    ]
    if common._native_long_bits == 32:
        command.append("-DQUARTZ_KIT_NATIVE_LONG32")
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr


def test_frozen_functions_and_table(consumer):
    value = {"k": [1, {2}]}
    pairs = {"a": [1, 2], "b": {"c": [3]}}
    frozen, fd, got, missing, contains, hash_, size, keys, primitive, fast_keys = consumer.use_frozen(value, pairs, "a")
    assert frozen == freeze(value) and isinstance(frozen, FrozenDict)
    assert type(fd) is FrozenDict and fd == FrozenDict(pairs)
    assert got == (1, 2) and missing is Ellipsis and contains is True
    assert size == 2 and keys == ["a", "b"] == fd.keys()
    assert hash_ == fd.get_hash() == hash(fd)
    assert type(fast_keys) is set and fast_keys == {"a", "b"} == fd._fast_keys
    assert primitive is False and consumer.use_frozen(3, {}, "x")[-2] is True


def test_lru_cache_table(consumer):
    cache = LRUCache(2)
    cache["old"] = 0
    key = ("k", 1)
    value = object()
    got, was_missing, has, length = consumer.use_lru_cache(cache, key, value, "absent")
    assert got is value and was_missing is True and has is True and length == 2
    assert cache.tail == key and cache[("k", 1)] is value
    with pytest.raises(TypeError, match="unhashable"):
        consumer.use_lru_cache(cache, [], value, "absent")


class Key:
    """Compares by tag, hashes alike: told apart only by the equality test."""

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        return 5

    def __eq__(self, other):
        if self.tag == "raise" or getattr(other, "tag", None) == "raise":
            raise ValueError("eq")
        return isinstance(other, Key) and other.tag == self.tag


@pytest.mark.parametrize("ttl", [False, True])
def test_get_matching_slot_on_both_cache_types(consumer, ttl):
    now = [0.0]
    cache = TTLCache(4, 10, timer=lambda: now[0]) if ttl else LRUCache(4)
    cache[Key(1)] = "one"
    cache[Key(2)] = "two"
    cache[("t", 1)] = "tuple"
    expired = 0 if ttl else None
    assert consumer.use_matching(cache, Key(1), "absent") == ("one", expired)
    assert cache.tail.tag == 1  # a hit becomes the most recent
    assert consumer.use_matching(cache, ("t", 1), "absent") == ("tuple", expired)
    assert consumer.use_matching(cache, Key(3), "absent") == ("absent", expired)
    with pytest.raises(ValueError, match="eq"):
        consumer.use_matching(cache, Key("raise"), "absent")
    if ttl:  # lifetimes hold for the slot too; the TTLCache's own slots follow LRUCache's
        now[0] = 20.0
        assert consumer.use_matching(cache, Key(2), "absent") == ("absent", 2)
        assert len(cache) == 0


def test_string_cursor_table(consumer):
    text = "héllo"
    cursor = StringCursor(text)
    current, after_tick, matches, collection = consumer.use_cursor(cursor, "éll")
    assert (current, chr(after_tick), matches) == ("h", "é", True)
    assert collection is text and cursor.index == 1
    assert consumer.use_cursor(cursor, "x")[2] is False


def test_text_scanner_table(consumer):
    s = TextScanner("  x12 = 3\n\U0001f600 ok")
    assert consumer.use_scanner(s, " ", r"[a-z]\d", "\n") == (2, "x1", ord(" "), " = 3", 1, 10)
    assert s.index == 9 and s.match.group() == "x1"
    s.tick()
    assert consumer.use_scanner(s, "", "\U0001f600", "k") == (0, "\U0001f600", ord("o"), "o", 2, 4)
    assert consumer.use_scanner(s, "", "z", "") == (0, None, 0, "", 2, 5)  # no match: None, then the tick
    with pytest.raises(ScanError) as excinfo:
        consumer.scanner_error(s, "from C++")
    assert (excinfo.value.msg, excinfo.value.lineno, excinfo.value.column) == ("from C++", 2, 5)
    with pytest.raises(TypeError, match="'chars'"):
        consumer.use_scanner(s, None, "a", "b")


def test_a_scanner_is_a_cursor_to_the_cursor_table(consumer):
    s = TextScanner("abc")
    assert consumer.use_cursor(s, "bc")[:3] == ("a", ord("b"), True) and s.index == 1
    with pytest.raises(TypeError, match="expected quartz_kit.scanner.TextScanner, got quartz_kit.text_scanner"):
        consumer.use_scanner(StringCursor("abc"), " ", "a", "b")


def test_simpoo_queue_table(consumer):
    q = SimpooQueue([0])
    assert consumer.use_queue(q, [1, 2]) == (2, 0, 1)
    assert list(q) == [2]


def test_shared_constants(consumer):
    values = consumer.constants()
    assert values.pop("plain_fifo") == (4, 1_000_000)
    assert set(values) == set(common.__pyx_capi__)
    assert (values["PY_ZERO"], values["PY_ONE"], values["PY_TWO"], values["FUNC_FAILURE"]) == (0, 1, 2, -1)
    assert (values["FALSE"], values["TRUE"], values["LONG_ZERO"], values["THIRTY_ONE"]) == (0, 1, 0, 31)
    assert values["SIZE_NOT_SET"] >= 1_000_000 and values["MAX_CAPACITY"] >= values["DEFAULT_CAPACITY"] >= 1


@pytest.fixture
def swapped_capsule():
    """Replaces one of plain_fifo's capsules for the length of a test."""
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    capi = plain_fifo.__pyx_capi__
    saved = dict(capi)
    alive = []  # a capsule points at its name and value: keep both alive

    def swap(key, signature):
        if signature is None:
            del capi[key]
        else:
            value = ctypes.c_ssize_t(4)
            alive.append((signature, value))
            capi[key] = new(ctypes.addressof(value), signature, None)

    yield swap
    capi.clear()
    capi.update(saved)


def test_import_refuses_a_mismatched_capsule(consumer, swapped_capsule):
    assert consumer.reimport_plain_fifo() is None
    swapped_capsule("MAX_CAPACITY", b"long const ")
    with pytest.raises(
        ImportError,
        match=r"C variable quartz_kit\.plain_fifo\.MAX_CAPACITY has wrong signature "
        r"\(expected size_t const , got long const \)",
    ):
        consumer.reimport_plain_fifo()
    swapped_capsule("MAX_CAPACITY", None)
    with pytest.raises(ImportError, match="quartz_kit.plain_fifo does not export expected C variable MAX_CAPACITY"):
        consumer.reimport_plain_fifo()


def test_a_failed_import_keeps_no_reference(consumer, swapped_capsule):
    # The type is taken before the capsules are checked; a mismatch must give
    # it back. (Static types are immortal from 3.13 on, where the count stays
    # put regardless.)
    swapped_capsule("MAX_CAPACITY", None)
    before = sys.getrefcount(SimpooQueue)
    for _ in range(10):
        with pytest.raises(ImportError):
            consumer.reimport_plain_fifo()
    assert sys.getrefcount(SimpooQueue) == before
