"""quartz_kit.frozen: the native exports and the method tables of FrozenDict and NullFrozenDict."""

import ctypes

import pytest
from native_access import NATIVE_LONG, capsule_name, capsule_pointer, method_table

import quartz_kit.frozen as frozen
from quartz_kit.frozen import NULL_FROZEN_DICT, NULL_TUPLE, FrozenDict, NullFrozenDict, freeze


class FreezeOptArgs(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32), ("return_items", ctypes.c_int32)]


class GetOptArgs(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32), ("default", ctypes.py_object)]


SIGNATURES = {
    "freeze": "PyObject *(PyObject *, int __pyx_skip_dispatch)",
    "c_freeze": "PyObject *(PyObject *, struct __pyx_opt_args_10quartz_kit_6frozen_c_freeze *__pyx_optional_args)",
    "is_primitive": "int (PyObject *, int __pyx_skip_dispatch)",
}


def record(structure):
    """Address of an optional-arguments record, kept alive for the test run."""
    _records.append(structure)
    return ctypes.addressof(structure)


_records = []


def export(name, prototype):
    capsule = frozen.__pyx_capi__[name]
    return prototype(capsule_pointer(capsule, capsule_name(capsule)))


def test_exports_and_their_signatures():
    assert {name: capsule_name(c).decode() for name, c in frozen.__pyx_capi__.items()} == SIGNATURES


def test_exported_routines():
    c_freeze = export("c_freeze", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p))
    native_freeze = export("freeze", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int))
    native_is_primitive = export("is_primitive", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int))
    value = {"b": [1], "a": {"c": {2}}}

    pairs = c_freeze(value, record(FreezeOptArgs(1, 1)))
    assert pairs == (("b", (1,)), ("a", FrozenDict({"c": frozenset({2})})))
    assert c_freeze({}, record(FreezeOptArgs(1, 1))) == ()
    # return_items applies to the outer dict only; nested dicts stay mappings
    assert type(pairs[1][1]) is FrozenDict
    # no record, or a count of 0, means the default: a FrozenDict
    for options in [None, record(FreezeOptArgs(0, 1))]:
        assert type(c_freeze(value, options)) is FrozenDict
    assert c_freeze([1, [2]], record(FreezeOptArgs(1, 1))) == (1, (2,))
    assert native_freeze(value, 0) == freeze(value)
    assert [native_is_primitive(v, 0) for v in (1, "s", None, [], 1j)] == [1, 1, 1, 0, 0]


OBJ = ctypes.py_object
FRAME_TABLE = {
    "_get": (0, ctypes.PYFUNCTYPE(OBJ, OBJ, OBJ, ctypes.c_void_p)),
    "get": (1, ctypes.PYFUNCTYPE(OBJ, OBJ, OBJ, ctypes.c_int, ctypes.c_void_p)),
    "keys": (2, ctypes.PYFUNCTYPE(OBJ, OBJ, ctypes.c_int)),
    "values": (3, ctypes.PYFUNCTYPE(OBJ, OBJ, ctypes.c_int)),
    "items": (4, ctypes.PYFUNCTYPE(OBJ, OBJ, ctypes.c_int)),
    "_contains": (5, ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, OBJ)),
    "get_hash": (6, ctypes.PYFUNCTYPE(NATIVE_LONG, OBJ, ctypes.c_int)),
    "_eq": (7, ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, OBJ)),
    "_ne": (8, ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, OBJ)),
    "_compute_hash": (9, ctypes.PYFUNCTYPE(NATIVE_LONG, OBJ, ctypes.c_int)),
}


def slot(cls, name):
    index, prototype = FRAME_TABLE[name]
    return prototype(method_table(cls, 10 if cls is NullFrozenDict else 9)[index])


def test_method_tables_share_the_base_slots_in_order():
    base = list(method_table(FrozenDict, 9))
    null = list(method_table(NullFrozenDict, 10))
    assert all(base)
    # keys, values and items are replaced; the other six are inherited
    assert [a == b for a, b in zip(base, null)] == [True, True, False, False, False, True, True, True, True]
    assert null[9] and null[9] not in base


def test_native_slots_answer_like_the_methods():
    x = FrozenDict({"a": 1, "b": [2]})
    assert slot(FrozenDict, "_get")(x, "a", None) == 1
    assert slot(FrozenDict, "_get")(x, "zz", record(GetOptArgs(1, 7))) == 7
    assert slot(FrozenDict, "get")(x, "b", 1, None) == (2,)
    for name in ["keys", "values", "items"]:
        listing = slot(FrozenDict, name)(x, 1)
        assert listing == getattr(x, name)() and listing is not slot(FrozenDict, name)(x, 1)
    assert (slot(FrozenDict, "_contains")(x, "a"), slot(FrozenDict, "_contains")(x, "q")) == (1, 0)
    assert slot(FrozenDict, "get_hash")(x, 1) == x.get_hash()
    assert slot(FrozenDict, "_eq")(x, FrozenDict(x.items())) and not slot(FrozenDict, "_eq")(x, {"a": 1})
    assert slot(FrozenDict, "_ne")(x, 42) and not slot(FrozenDict, "_ne")(x, FrozenDict(x.items()))
    with pytest.raises(TypeError, match="unhashable"):
        slot(FrozenDict, "_contains")(x, [])
    assert slot(NullFrozenDict, "keys")(NULL_FROZEN_DICT, 1) is NULL_TUPLE
    with pytest.raises(NotImplementedError, match="^NullFrozenDict does not support hashing$"):
        slot(NullFrozenDict, "_compute_hash")(NULL_FROZEN_DICT, 1)


def test_native_slots_dispatch_to_python_overrides():
    calls = []

    class Sub(FrozenDict):
        def get(self, key, default=None):
            calls.append(("get", key, default))
            return "overridden"

        def keys(self):
            return ["k"]

        def get_hash(self):
            return 12345

    class NullSub(NullFrozenDict):
        def _compute_hash(self):
            return 7

    x = Sub({"a": 1})
    assert slot(FrozenDict, "get")(x, "a", 0, record(GetOptArgs(1, 5))) == "overridden"
    assert calls == [("get", "a", 5)]
    assert slot(FrozenDict, "get")(x, "a", 1, None) == 1  # skip_dispatch runs the native body
    assert slot(FrozenDict, "keys")(x, 0) == ["k"]
    assert slot(FrozenDict, "get_hash")(x, 0) == 12345
    assert slot(NullFrozenDict, "_compute_hash")(NullSub(), 0) == 7
    # a subclass that overrides nothing still runs the native bodies
    plain = type("Plain", (FrozenDict,), {})({"a": 1})
    assert slot(FrozenDict, "keys")(plain, 0) == ["a"]
