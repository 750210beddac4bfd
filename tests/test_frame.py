"""The module frame: loading, re-loading, native exports and import checks."""

import ctypes
import importlib
import importlib.machinery
import json
import pathlib
import subprocess
import sys
import textwrap
import traceback

import pytest
from modules import COMMON_USERS, MODULES
from native_access import capsule_name, capsule_pointer


def read_capsule(capsule, ctype):
    name = capsule_name(capsule)
    return name.decode(), ctype.from_address(capsule_pointer(capsule, name)).value


def load(name):
    return importlib.import_module(f"quartz_kit.{name}")


# --- loading ------------------------------------------------------------------


def test_the_module_list_names_every_native_module():
    import quartz_kit

    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    built = {
        entry.name.split(".", 1)[0]
        for folder in quartz_kit.__path__
        for entry in pathlib.Path(folder).iterdir()
        if entry.name.endswith(suffixes)
    }
    assert built == set(MODULES)


@pytest.mark.parametrize("name", MODULES)
def test_reimport_and_reload_give_the_same_module(name):
    module = load(name)
    namespace = dict(vars(module))
    del sys.modules[module.__name__]
    try:
        again = load(name)
    finally:
        sys.modules[module.__name__] = module
    assert again is module
    assert importlib.reload(module) is module
    # nothing was re-created: every value is the very same object (importlib
    # itself re-assigns the import-system attributes, with equal values)
    reassigned = {"__name__", "__spec__", "__loader__", "__file__", "__package__"}
    changed = [k for k, v in namespace.items() if vars(module)[k] is not v]
    assert set(changed) <= reassigned
    assert module.__file__ == namespace["__file__"] and module.__package__ == namespace["__package__"]


@pytest.mark.parametrize("name", MODULES)
def test_module_attributes(name):
    module = load(name)
    assert module.__name__ == f"quartz_kit.{name}"
    assert module.__test__ == {}
    assert module.__builtins__ is sys.modules["builtins"]
    assert module.__package__ == "quartz_kit"
    assert module.__file__ == module.__spec__.origin
    assert not hasattr(module, "__path__")  # not a package: its module spec has no search locations


@pytest.mark.parametrize("name", MODULES)
def test_exec_with_another_module_object_is_refused(name):
    module = load(name)
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.restype, get_def.argtypes = ctypes.c_void_p, [ctypes.py_object]
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.restype, exec_def.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
    stranger = type(module)(module.__name__)
    with pytest.raises(RuntimeError) as info:
        exec_def(stranger, get_def(module))
    assert str(info.value) == (f"Module '{name}' has already been imported. Re-initialisation is not supported.")


# --- native exports -----------------------------------------------------------

# The native long is C `long` unless the build narrows it (QK_NATIVE_LONG32):
# its width comes from the package, not from ctypes.c_long.
NATIVE_LONG = {32: ctypes.c_int32, 64: ctypes.c_int64}[load("common")._native_long_bits]

COMMON = {
    "Py_ssize_t const ": (ctypes.c_ssize_t, ["FUNC_FAILURE", "FUNC_SUCCESS", "PY_ONE", "PY_TWO", "PY_ZERO"]),
    "int const ": (ctypes.c_int, ["FALSE", "TRUE"]),
    "long const ": (
        NATIVE_LONG,
        [
            "EMPTY_KEY",
            "FAILURE",
            "LONG_ZERO",
            "NOT_FOUND",
            "NOT_FOUND_VAL",
            "NOT_OWNED",
            "NOT_SET_SENTINEL",
            "SUCCESS",
            "THIRTY_ONE",
        ],
    ),
    "size_t const ": (
        ctypes.c_size_t,
        [
            "DEFAULT_CAPACITY",
            "LOAD_FACTOR_DEN",
            "LOAD_FACTOR_NUM",
            "MAX_CAPACITY",
            "MIN_BUCKETS",
            "MIN_CAPACITY",
            "SIZE_NOT_SET",
            "SIZE_ZERO",
        ],
    ),
}


def common_values():
    capi = load("common").__pyx_capi__
    values = {}
    for signature, (ctype, names) in COMMON.items():
        for name in names:
            got_signature, values[name] = read_capsule(capi[name], ctype)
            assert got_signature == signature, name
    assert set(capi) == set(values)
    return values


def test_common_constants_meet_their_contract():
    v = common_values()
    assert (v["PY_ZERO"], v["PY_ONE"], v["PY_TWO"]) == (0, 1, 2)
    assert v["FUNC_FAILURE"] == -1 and v["FUNC_SUCCESS"] != -1
    assert (v["FALSE"], v["TRUE"]) == (0, 1)
    assert v["LONG_ZERO"] == 0 and v["SIZE_ZERO"] == 0 and v["THIRTY_ONE"] == 31
    assert v["SIZE_NOT_SET"] >= 1_000_000
    assert v["DEFAULT_CAPACITY"] >= 1
    assert 2 * v["MAX_CAPACITY"] < 2 ** (8 * ctypes.sizeof(ctypes.c_size_t))
    buckets = v["MIN_BUCKETS"]
    assert buckets >= 4 and buckets & (buckets - 1) == 0
    assert v["LOAD_FACTOR_DEN"] != 0
    assert v["LOAD_FACTOR_NUM"] * buckets <= v["LOAD_FACTOR_DEN"] * (buckets - 2)


def test_capsule_pointers_are_stable():
    capi = load("common").__pyx_capi__
    before = {name: capsule_pointer(c, capsule_name(c)) for name, c in capi.items()}
    importlib.reload(load("common"))
    assert {name: capsule_pointer(c, capsule_name(c)) for name, c in capi.items()} == before


def test_deliverable_exports():
    fifo = load("plain_fifo").__pyx_capi__
    assert list(fifo) == ["PY_FOUR", "MAX_CAPACITY"]
    assert read_capsule(fifo["PY_FOUR"], ctypes.c_ssize_t) == ("Py_ssize_t const ", 4)
    assert read_capsule(fifo["MAX_CAPACITY"], ctypes.c_size_t) == ("size_t const ", 1_000_000)

    recency = load("recency_map").__pyx_capi__
    assert list(recency) == ["MISSING"]
    name, address = read_capsule(recency["MISSING"], ctypes.c_void_p)
    assert name == "PyObject *"
    missing = ctypes.cast(address, ctypes.py_object).value
    assert type(missing) is object

    assert not hasattr(load("text_scanner"), "__pyx_capi__")
    assert not hasattr(load("utils"), "__pyx_capi__")


def test_utils_types_meet_their_contract():
    utils = load("utils")
    header = object.__basicsize__
    assert utils.BasicHashable.__basicsize__ == header + 8
    assert utils.HashableValues.__basicsize__ == 80 and utils.CacheKey.__basicsize__ == 80
    for t in (utils.HashableValues, utils.CacheKey):
        assert capsule_name(vars(t)["__pyx_vtable__"]) is None

    class Sub(utils.BasicHashable):
        pass

    obj = Sub(1, 2, key="ignored")  # the allocation accepts and ignores arguments
    assert type(obj) is Sub
    assert utils.HashableValues(1, "a") == utils.HashableValues(1, "a")
    assert hash(utils.CacheKey(1, "a")) == hash((1, "a"))


# --- traceback entries --------------------------------------------------------------

SOURCES = pathlib.Path(__file__).resolve().parents[1] / "src"


def test_traceback_entries_name_the_failing_source_line():
    # The entries carry the file and line of the code that failed, not of the
    # frame helper that adds them (compilers without std::source_location
    # use the frame's own fallback, which must give the same).
    from quartz_kit.plain_fifo import SimpooQueue

    with pytest.raises(IndexError) as info:
        SimpooQueue().get()
    entries = {f.name: f for f in traceback.extract_tb(info.tb)}
    get = entries["quartz_kit.plain_fifo.SimpooQueue.get"]
    pop = entries["quartz_kit.plain_fifo.SimpooQueue._pop"]
    assert get.filename == pop.filename == "quartz_kit/plain_fifo.cpp"
    assert get.lineno != pop.lineno
    source = SOURCES / pop.filename
    if not source.exists():
        pytest.skip("the sources are not beside the tests")
    lines = source.read_text(encoding="utf-8").splitlines()
    assert 'qk::fail("quartz_kit.plain_fifo.SimpooQueue._pop")' in lines[pop.lineno - 1]
    assert "qk::fail(" in lines[get.lineno - 1]


# --- the argument parser ----------------------------------------------------------


def test_keyword_names_survive_a_memory_error_while_interning():
    # A function's parameter names are interned on its first call with
    # keywords. Make the n-th allocation of that call fail, for n = 0, 1, ...
    # until it succeeds: whichever name the failure hit, later keyword calls
    # must work (a half-filled name table used to be read as null).
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi cannot inject allocation failures")
    script = textwrap.dedent(
        """
        import sys, _testcapi
        from quartz_kit.plain_fifo import SimpooQueue

        keywords = {"capacity": 4}
        outcome = "ok"
        _testcapi.set_nomemory(int(sys.argv[1]), int(sys.argv[1]) + 1)
        try:
            SimpooQueue(**keywords)  # the first call with keywords
        except MemoryError:
            outcome = "MemoryError"
        finally:
            _testcapi.remove_mem_hooks()
        assert len(SimpooQueue(capacity=4, data=[1])) == 1
        print(outcome)
        """
    )
    outcomes = []
    for n in range(64):
        out = subprocess.run([sys.executable, "-c", script, str(n)], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, (n, out.stderr[-2000:])
        outcomes.append(out.stdout.strip())
        if outcomes[-1] == "ok":
            break
    assert outcomes[-1] == "ok" and "MemoryError" in outcomes, outcomes


# --- import failures, each in a fresh interpreter --------------------------------

PRELUDE = textwrap.dedent(
    """
    import ctypes, json, sys, traceback, types, warnings
    import quartz_kit.common as real_common
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

    def fake_common(capi):
        module = types.ModuleType("quartz_kit.common")
        if capi is not None:
            module.__pyx_capi__ = capi
        sys.modules["quartz_kit.common"] = module

    def fake_utils(**types_):
        import quartz_kit.utils as real
        module = types.ModuleType("quartz_kit.utils")
        for name in ("BasicHashable", "HashableValues", "CacheKey"):
            setattr(module, name, types_.get(name, getattr(real, name)))
        sys.modules["quartz_kit.utils"] = module

    def sized(name, words, vtable=True):
        # a class whose instances are the object header plus `words` pointers
        ns = {"__slots__": tuple(f"s{i}" for i in range(words))}
        if vtable is not True:
            ns["__pyx_vtable__"] = vtable
        else:
            ns["__pyx_vtable__"] = vars(sys.modules["quartz_kit.utils"].HashableValues)["__pyx_vtable__"] \\
                if "quartz_kit.utils" in sys.modules else None
        return type(name, (), ns)

    def attempt(module, warning_action="always"):
        result = {"warnings": []}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(warning_action)
            try:
                __import__(module)
                result["ok"] = True
            except BaseException as exc:
                result["error"] = type(exc).__name__
                result["message"] = str(exc)
                result["entries"] = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        result["warnings"] = [(w.category.__name__, str(w.message)) for w in caught]
        return result
    """
)


def run_isolated(body, *flags):
    code = PRELUDE + textwrap.dedent(body)
    out = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_missing_constant_then_retry_succeeds():
    result = run_isolated(
        """
        capi = dict(real_common.__pyx_capi__)
        del capi["SIZE_ZERO"]
        fake_common(capi)
        first = attempt("quartz_kit.plain_fifo")
        sys.modules["quartz_kit.common"] = real_common
        second = attempt("quartz_kit.plain_fifo")
        module = sys.modules["quartz_kit.plain_fifo"]
        second["refusals"] = sorted(n for n in vars(module) if n.startswith("_SimpooQueue"))
        print(json.dumps([first, second]))
        """
    )
    first, second = result
    assert first["error"] == "ImportError"
    assert first["message"] == "quartz_kit.common does not export expected C variable SIZE_ZERO"
    assert "init quartz_kit.plain_fifo" in first["entries"]
    assert second.get("ok"), second  # a failed initialisation leaves nothing behind
    # the module made by the retry gets the pickling-refusal functions again
    assert second["refusals"] == ["_SimpooQueue__reduce__", "_SimpooQueue__setstate__"]


@pytest.mark.parametrize("module", COMMON_USERS)
def test_constant_with_wrong_signature(module):
    result = run_isolated(
        f"""
        capi = dict(real_common.__pyx_capi__)
        pointer = get_pointer(capi["SIZE_ZERO"], b"size_t const ")
        name = ctypes.create_string_buffer(b"Py_ssize_t const ")
        capi["SIZE_ZERO"] = new_capsule(pointer, ctypes.addressof(name), None)
        fake_common(capi)
        print(json.dumps(attempt("quartz_kit.{module}")))
        """
    )
    assert result["error"] == "TypeError"
    assert result["message"] == (
        "C variable quartz_kit.common.SIZE_ZERO has wrong signature (expected size_t const , got Py_ssize_t const )"
    )
    assert f"init quartz_kit.{module}" in result["entries"]


def test_common_without_capi():
    result = run_isolated(
        """
        fake_common(None)
        print(json.dumps(attempt("quartz_kit.text_scanner")))
        """
    )
    assert result["error"] == "AttributeError"
    assert "init quartz_kit.text_scanner" in result["entries"]


SIZE_MESSAGE = (
    "quartz_kit.utils.{name} size changed, may indicate binary incompatibility. "
    "Expected {expected} from C header, got {got} from PyObject"
)


@pytest.mark.parametrize("module", ["frozen", "recency_map"])
@pytest.mark.parametrize(
    "fake, error, message",
    [
        (
            "BasicHashable=sized('BasicHashable', 0)",
            "ValueError",
            SIZE_MESSAGE.format(name="BasicHashable", expected=24, got=16),
        ),
        ("BasicHashable=42", "TypeError", "quartz_kit.utils.BasicHashable is not a type object"),
        (
            "HashableValues=sized('HashableValues', 7)",
            "ValueError",
            SIZE_MESSAGE.format(name="HashableValues", expected=80, got=72),
        ),
        ("CacheKey=sized('CacheKey', 8, vtable=None)", "RuntimeError", "invalid vtable found for imported type"),
    ],
)
def test_sibling_type_checks(module, fake, error, message):
    result = run_isolated(
        f"""
        import quartz_kit.utils
        fake_utils({fake})
        print(json.dumps(attempt("quartz_kit.{module}")))
        """
    )
    assert (result.get("error"), result.get("message")) == (error, message)
    assert f"init quartz_kit.{module}" in result["entries"]


def test_larger_sibling_type_only_warns():
    body = """
        import quartz_kit.utils
        fake_utils(CacheKey=sized("CacheKey", 9))
        print(json.dumps(attempt("quartz_kit.recency_map")))
        """
    result = run_isolated(body)
    assert result.get("ok"), result
    assert result["warnings"] == [["RuntimeWarning", SIZE_MESSAGE.format(name="CacheKey", expected=80, got=88)]]
    as_error = run_isolated(body.replace('recency_map")', 'recency_map", "error")'))
    assert as_error.get("error") == "RuntimeWarning"


def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters" if sys.version_info < (3, 13) else "_interpreters")
    load("plain_fifo")
    if sys.version_info < (3, 13):
        interp = interpreters.create(isolated=False)
    else:
        interp = interpreters.create("legacy")
    script = textwrap.dedent(
        """
        try:
            import quartz_kit.plain_fifo
        except ImportError as exc:
            message = str(exc)
        else:
            message = "imported"
        assert message == (
            "Interpreter change detected - this module can only be loaded into one interpreter per process."
        ), message
        """
    )
    try:
        if sys.version_info < (3, 13):
            interpreters.run_string(interp, script)
        else:
            assert interpreters.exec(interp, script) is None
    finally:
        interpreters.destroy(interp)
