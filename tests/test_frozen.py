"""quartz_kit.frozen: freeze(), FrozenDict and NullFrozenDict, behaviour by behaviour."""

import collections
import copy
import ctypes
import enum
import gc
import pickle
import traceback

import pytest

import quartz_kit.frozen as frozen
from quartz_kit.frozen import (
    NONE_ITEMS_TUPLE,
    NONE_TUPLE,
    NULL_FROZEN_DICT,
    NULL_KEY,
    NULL_TUPLE,
    FrozenDict,
    NullFrozenDict,
    freeze,
    is_primitive,
)
from quartz_kit.utils import BasicHashable, HashableValues

import frozen_hash

NATIVE_LONG = ctypes.c_int64 if frozen_hash.BITS == 64 else ctypes.c_int32


def entry_names(exc_info):
    return [frame.name for frame in traceback.extract_tb(exc_info.tb)]


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    pass


class Real(float):
    pass


class Opaque:
    pass


# --- freeze and is_primitive ---------------------------------------------------


PRIMITIVES = [None, True, False, 3, -(2**100), 1.5, Real(2.5), "s", Text("t"), b"b", Color.RED]


@pytest.mark.parametrize("value", PRIMITIVES, ids=repr)
def test_primitives_are_primitive_and_pass_through(value):
    assert is_primitive(value) is True
    assert freeze(value) is value


@pytest.mark.parametrize(
    "value",
    [1 + 2j, frozenset(), bytearray(b"x"), Opaque(), [], (), {}, set(), range(3), FrozenDict()],
    ids=repr,
)
def test_other_values_are_not_primitive(value):
    assert is_primitive(value) is False


UNCHANGED = [frozenset({1, (2, 3)}), bytearray(b"x"), 1 + 2j, Opaque(), range(3), iter([]), object]


@pytest.mark.parametrize("value", UNCHANGED, ids=repr)
def test_other_kinds_pass_through_unchanged(value):
    assert freeze(value) is value


Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, [2, 3]], (1, (2, 3))),
        ((1, [2]), (1, (2,))),
        ([], ()),
        ({1, 2}, frozenset({1, 2})),
        ({(1, 2)}, frozenset({(1, 2)})),
        (Point(1, [2]), (1, (2,))),
        ([{1}, {"a": [1]}], (frozenset({1}), FrozenDict({"a": (1,)}))),
    ],
    ids=repr,
)
def test_containers_freeze_recursively(value, expected):
    result = freeze(value)
    assert result == expected
    assert type(result) is type(expected)


def test_tuples_are_rebuilt_as_plain_tuples():
    t = (1, 2)
    assert freeze(t) == t and freeze(t) is not t
    p = Point(1, 2)
    assert type(freeze(p)) is tuple


@pytest.mark.parametrize(
    "dict_type",
    [dict, collections.OrderedDict, lambda: collections.defaultdict(list)],
    ids=["dict", "OrderedDict", "defaultdict"],
)
def test_dicts_become_plain_frozen_dicts(dict_type):
    d = dict_type()
    d["a"] = {"b": [1]}
    d["c"] = 2
    result = freeze(d)
    assert type(result) is FrozenDict
    assert list(result) == ["a", "c"]
    inner = result["a"]
    assert type(inner) is FrozenDict and inner["b"] == (1,)


def test_already_frozen_values_are_returned_as_is():
    class Sub(FrozenDict):
        pass

    for value in [FrozenDict({"a": 1}), NULL_FROZEN_DICT, NullFrozenDict(), Sub(), HashableValues(1, [2]),
                  BasicHashable()]:
        assert freeze(value) is value


def test_already_frozen_follows_the_isinstance_test():
    class Pretender:
        @property
        def __class__(self):
            return FrozenDict

    p = Pretender()
    assert isinstance(p, BasicHashable)
    assert freeze(p) is p
    assert freeze([p])[0] is p


def test_subclass_storage_is_read_directly():
    class LoudTuple(tuple):
        def __getitem__(self, i):
            raise AssertionError("item access consulted")

        def __iter__(self):
            raise AssertionError("iteration consulted")

    class LoudList(list):
        def __getitem__(self, i):
            raise AssertionError("item access consulted")

        def __iter__(self):
            raise AssertionError("iteration consulted")

    class LoudDict(dict):
        def items(self):
            raise AssertionError("items consulted")

        def __iter__(self):
            raise AssertionError("iteration consulted")

    assert freeze(LoudTuple([1, [2]])) == (1, (2,))
    assert freeze(LoudList([1, [2]])) == (1, (2,))
    assert freeze(LoudDict(a=[1])) == FrozenDict({"a": (1,)})
    assert FrozenDict(LoudDict(a=[1])) == FrozenDict({"a": (1,)})


def test_set_subclass_iteration_is_honoured():
    class Doubling(set):
        def __iter__(self):
            return iter([x * 2 for x in set.__iter__(self)])

    assert freeze(Doubling({1, 2})) == frozenset({2, 4})


@pytest.mark.parametrize(
    "build",
    [
        lambda: (lambda l: l.append(l) or l)([]),
        lambda: (lambda d: d.__setitem__("self", d) or d)({}),
        lambda: (lambda l: l.append((1, {"again": l})) or l)([]),
    ],
    ids=["list", "dict", "mixed"],
)
def test_self_containing_values_raise_recursion_error(build):
    value = build()
    with pytest.raises(RecursionError):
        freeze(value)
    with pytest.raises(RecursionError):
        FrozenDict({"k": value})


def test_deep_but_finite_nesting_freezes():
    value = current = []
    for _ in range(100):
        nxt = []
        current.append({"k": nxt})
        current = nxt
    result = freeze(value)
    for _ in range(100):
        result = result[0]["k"]
    assert result == ()


def test_errors_while_freezing_propagate():
    class BadIter(set):
        def __iter__(self):
            yield 1
            raise ValueError("boom")

    with pytest.raises(ValueError, match="boom") as info:
        freeze([1, {"a": BadIter()}])
    names = entry_names(info)
    assert "quartz_kit.frozen.to_frozen_set" in names and "quartz_kit.frozen.c_freeze" in names


def test_a_list_changed_while_freezing_does_not_crash():
    victim = [1, 2, 3, 4]

    class Shrinker:
        @property
        def __class__(self):
            victim.clear()
            return Shrinker

    shrinker = Shrinker()
    victim.insert(1, shrinker)
    result = freeze(victim)
    # the list is walked as it was when freezing first ran Python code
    assert result == (1, shrinker, 2, 3, 4) and victim == []


@pytest.mark.parametrize("func", [freeze, is_primitive])
def test_module_function_arguments(func):
    name = func.__name__
    assert func(obj=1) == (1 if func is freeze else True)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 1 positional argument \(0 given\)$"):
        func()
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 1 positional argument \(2 given\)$"):
        func(1, 2)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'x'$"):
        func(x=1)
    with pytest.raises(TypeError, match=rf"^{name}\(\) got multiple values for keyword argument 'obj'$"):
        func(1, obj=2)


def test_module_functions_docs():
    assert freeze.__doc__ == "freeze(obj)\n\nFreeze an object by making it immutable and thus hashable."
    assert is_primitive.__doc__ == "is_primitive(obj) -> bool"
    assert freeze.__module__ == is_primitive.__module__ == "quartz_kit.frozen"


# --- native exports and method tables -----------------------------------------

from native_access import capsule_name, capsule_pointer  # noqa: E402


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


def vtable(cls, slots):
    """The method table of `cls` as a list of `slots` function addresses."""
    address = capsule_pointer(vars(cls)["__pyx_vtable__"], None)
    return (ctypes.c_void_p * slots).from_address(address)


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
    return prototype(vtable(cls, 10 if cls is NullFrozenDict else 9)[index])


def test_method_tables_share_the_base_slots_in_order():
    base = list(vtable(FrozenDict, 9))
    null = list(vtable(NullFrozenDict, 10))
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


# --- FrozenDict construction --------------------------------------------------


class Pair:
    """Iterable into its items, for the iteration path of unpacking."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize(
    "data, expected",
    [
        (None, {}),
        ({}, {}),
        ({"a": [1], "b": {"c": 2}}, {"a": (1,), "b": FrozenDict({"c": 2})}),
        ([("a", 1), ("a", 2)], {"a": 2}),
        ((("a", 1), ["b", [2]]), {"a": 1, "b": (2,)}),
        (["ab", "cd"], {"a": "b", "c": "d"}),
        ([Pair("k", "v")], {"k": "v"}),
        (iter([("x", {1})]), {"x": frozenset({1})}),
        (FrozenDict({"ab": 1}), {"a": "b"}),  # iterates the keys
        (collections.OrderedDict([("b", 1), ("a", 2)]), {"b": 1, "a": 2}),
    ],
    ids=repr,
)
def test_construction(data, expected):
    x = FrozenDict(data) if data is not None else FrozenDict()
    assert dict(x.items()) == expected
    assert list(x) == list(expected)
    assert len(x) == len(expected) and bool(x) == bool(expected)
    assert FrozenDict(data=x.items()) == x


@pytest.mark.parametrize(
    "data, error, message",
    [
        ([("a", 1, 2)], ValueError, r"^too many values to unpack \(expected 2\)$"),
        ([["a"]], ValueError, r"^need more than 1 value to unpack$"),
        ([()], ValueError, r"^need more than 0 values to unpack$"),
        (["abc"], ValueError, r"^too many values to unpack \(expected 2\)$"),
        (["a"], ValueError, r"^need more than 1 value to unpack$"),
        ([Pair()], ValueError, r"^need more than 0 values to unpack$"),
        ([1], TypeError, r"'int' object is not iterable"),
        (5, TypeError, r"'int' object is not iterable"),
        ([([], 1)], TypeError, r"unhashable type: 'list'"),
        ([("a", 1), ({}, 2)], TypeError, r"unhashable type: 'dict'"),
    ],
    ids=repr,
)
def test_bad_construction_input(data, error, message):
    with pytest.raises(error, match=message) as info:
        FrozenDict(data)
    assert "quartz_kit.frozen.FrozenDict.__cinit__" in entry_names(info)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2), {}, r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"),
        ((), {"x": 1}, r"^__cinit__\(\) got an unexpected keyword argument 'x'$"),
        (({},), {"data": {}}, r"^__cinit__\(\) got multiple values for keyword argument 'data'$"),
    ],
)
def test_construction_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        FrozenDict(*args, **kwargs)


def test_init_accepts_data_and_changes_nothing():
    x = FrozenDict({"a": 1})
    h = hash(x)
    assert x.__init__({"b": 2}) is None
    assert x.__init__(data=None) is None
    assert dict(x.items()) == {"a": 1} and hash(x) == h
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 1 positional argument \(2 given\)$"):
        x.__init__(1, 2)


def test_keys_are_stored_unfrozen_values_frozen():
    key = (1, 2)
    x = FrozenDict([(key, [1, {2}])])
    assert next(iter(x)) is key
    assert x[key] == (1, frozenset({2}))


def test_iteration_errors_mid_input_propagate():
    def pairs():
        yield ("a", 1)
        raise KeyError("from the generator")

    with pytest.raises(KeyError, match="from the generator"):
        FrozenDict(pairs())


def test_input_list_changed_by_key_hashing():
    items = []

    class Clearing:
        def __hash__(self):
            items.clear()
            return 1

    items.extend([("a", 1), (Clearing(), 2), ("c", 3)])
    x = FrozenDict(items)
    assert len(x) == 2 and x["a"] == 1


class Recorder:
    """Keys and values that log when freezing or hashing touches them."""

    def __init__(self):
        self.log = []

    def key(self, name):
        log = self.log

        class Key:
            def __hash__(self):
                log.append(("hash", name))
                return hash(name)

            def __eq__(self, other):
                return self is other

        return Key()

    def value(self, name):
        log = self.log

        class Value:
            @property
            def __class__(self):
                log.append(("freeze", name))
                return Value

        return Value()


def test_dict_input_is_frozen_twice_in_order():
    r = Recorder()
    k0, k1 = r.key(0), r.key(1)
    data = {k0: r.value(0), k1: r.value(1)}
    r.log.clear()
    FrozenDict(data)
    assert r.log == [
        ("freeze", 0), ("freeze", 1),                  # the pairs
        ("hash", 0), ("freeze", 0), ("hash", 0),       # key set, value, data dict
        ("hash", 1), ("freeze", 1), ("hash", 1),
    ]


def test_pairs_of_plain_and_other_keys_keep_the_order_of_calls():
    """The key set of plain keys is made late, from the data dict; the first other key
    still meets a set of every key before it, with its calls in the order of the pairs."""
    r = Recorder()
    k1 = r.key(1)
    values = [r.value(i) for i in range(3)]
    r.log.clear()
    x = FrozenDict([("a", values[0]), (k1, values[1]), ("b", values[2])])
    assert r.log == [("freeze", 0), ("hash", 1), ("freeze", 1), ("hash", 1), ("freeze", 2)]
    assert list(x) == ["a", k1, "b"] and x._fast_keys == {"a", k1, "b"}


@pytest.mark.parametrize(
    "call",
    [FrozenDict, lambda *a, **k: type.__call__(FrozenDict, *a, **k)],
    ids=["FrozenDict(...)", "type.__call__(FrozenDict, ...)"],
)
def test_both_call_routes_construct_alike(call):
    assert call({"a": [1]}) == call(data=[("a", (1,))]) == FrozenDict({"a": (1,)})
    assert len(call()) == 0 and len(call(None)) == 0
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"):
        call(1, 2)
    with pytest.raises(TypeError, match=r"^__cinit__\(\) got an unexpected keyword argument 'x'$"):
        call(x=1)
    with pytest.raises(ValueError, match="too many values") as info:
        call([(1, 2, 3)])
    assert "quartz_kit.frozen.FrozenDict.__cinit__" in entry_names(info)


PARTIAL_TUPLES_SCRIPT = r"""
import gc
from quartz_kit.frozen import freeze

class Probe:
    @property
    def __class__(self):
        for o in gc.get_objects():  # a tuple being filled must not be among them
            if type(o) is tuple:
                list(o)
        return Probe

freeze([1, "a", Probe(), 2, [3, Probe()], (Probe(), 4), {"k": Probe(), "l": [Probe()]}])
freeze(({"k": Probe()}, [1.5, Probe()]))
print("ok")
"""


def test_tuples_being_filled_are_hidden_from_python_code():
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-c", PARTIAL_TUPLES_SCRIPT], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, "ok\n"), result.stderr


@pytest.mark.parametrize(
    "build, freezes",
    [
        (lambda v: FrozenDict({"a": v[0], "b": v[1]}), 2),
        (lambda v: freeze({"a": v[0], "b": v[1]}), 2),
        (lambda v: freeze({"a": [v[0]], "b": (v[1],)}), 2),
        (lambda v: FrozenDict([("a", v[0]), ("b", v[1])]), 1),
        (lambda v: FrozenDict(collections.OrderedDict(a=v[0], b=v[1])), 2),
    ],
)
def test_values_are_frozen_as_often_as_the_rules_say(build, freezes):
    r = Recorder()
    values = [r.value(0), r.value(1)]
    build(values)
    assert r.log == [("freeze", 0), ("freeze", 1)] * freezes


def test_dict_input_values_are_equal_to_a_single_freezing():
    data = {"t": (1, [2, (3, {4})]), "l": [[]], "d": {"x": (1,)}, "s": {1}}
    x = FrozenDict(data)
    assert x == FrozenDict(list(freeze(data).items()))
    assert type(x["d"]) is FrozenDict and x["t"] == (1, (2, (3, frozenset({4}))))


# --- FrozenDict lookups and listings ------------------------------------------


@pytest.fixture
def sample():
    return FrozenDict({"a": 1, (1, 2): "tuple", 3: [3], None: "none", Opaque: "type"})


def test_lookups(sample):
    assert sample["a"] == 1 and sample[(1, 2)] == "tuple" and sample[3] == (3,) and sample[None] == "none"
    assert sample[Opaque] == "type" and sample[3.0] == (3,)
    assert sample.get("a") == 1 and sample.get("zz") is None and sample.get("zz", 0) == 0
    assert sample.get(key="zz", default=5) == 5
    assert "a" in sample and "zz" not in sample and Opaque in sample


@pytest.mark.parametrize("key", ["missing", (1, 3), 99, 2.5, Opaque()], ids=repr)
def test_missing_key_raises_key_error_with_the_key(sample, key):
    with pytest.raises(KeyError) as info:
        sample[key]
    assert info.value.args == (key,)
    assert "quartz_kit.frozen.FrozenDict.__getitem__" in entry_names(info)


@pytest.mark.parametrize("operation", [lambda x: x[[1]], lambda x: [1] in x, lambda x: x.get([1])])
def test_unhashable_keys_raise_type_error(sample, operation):
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        operation(sample)


def test_get_argument_errors(sample):
    with pytest.raises(TypeError, match=r"^get\(\) takes at least 1 positional argument \(0 given\)$"):
        sample.get()
    with pytest.raises(TypeError, match=r"^get\(\) takes at most 2 positional arguments \(3 given\)$"):
        sample.get(1, 2, 3)
    with pytest.raises(TypeError, match=r"^keys\(\) takes no arguments \(1 given\)$"):
        sample.keys(1)


def test_integer_indexing_through_the_sequence_protocol():
    get_item = ctypes.pythonapi.PySequence_GetItem
    get_item.restype = ctypes.py_object
    get_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    x = FrozenDict({0: "zero", 2: "two", -1: "minus one"})
    assert get_item(x, 2) == "two" and get_item(x, -1) == "minus one"
    with pytest.raises(KeyError) as info:
        get_item(x, 5)
    assert info.value.args == (5,)
    assert get_item(NULL_FROZEN_DICT, 3) is None


def test_listings_are_fresh_lists_built_from_a_cache(sample):
    assert sample._keys is None and sample._values is None and sample._items is None
    keys, values, items = sample.keys(), sample.values(), sample.items()
    assert keys == ["a", (1, 2), 3, None, Opaque]
    assert values == [1, "tuple", (3,), "none", "type"]
    assert items == list(zip(keys, values))
    for listing, again, cached in [(keys, sample.keys(), sample._keys), (values, sample.values(), sample._values),
                                   (items, sample.items(), sample._items)]:
        assert type(again) is type(cached) is list and again == cached == listing
        assert again is not listing and cached is not listing and cached is not again
    assert list(sample) == keys


@pytest.mark.parametrize(
    "handed_out",
    [lambda x: x.keys(), lambda x: x.values(), lambda x: x.items(), lambda x: x._keys, lambda x: x._values,
     lambda x: x._items, lambda x: x._fast_keys],
    ids=["keys", "values", "items", "_keys", "_values", "_items", "_fast_keys"],
)
@pytest.mark.parametrize("x", [FrozenDict({"a": 1, 2: (3,)}), FrozenDict([((1,), 2), (Opaque, 3)]),
                               NULL_FROZEN_DICT, NullFrozenDict()], ids=repr)
def test_what_a_mapping_hands_out_cannot_change_it(x, handed_out):
    x.keys(), x.values(), x.items()  # fill the caches
    before = (list(x), list(reversed(x)), x.keys(), x.values(), x.items(), len(x), dict(x), {**x})
    lookups = {k: (k in x, x.get(k, "absent")) for k in list(x) + ["zzz"]}
    listing = handed_out(x)
    if isinstance(listing, set):
        listing.add("zzz")
        listing.discard(next(iter(x), None))
    elif isinstance(listing, list):
        listing.append("zzz")
        listing.reverse()
    assert (list(x), list(reversed(x)), x.keys(), x.values(), x.items(), len(x), dict(x), {**x}) == before
    assert {k: (k in x, x.get(k, "absent")) for k in list(x) + ["zzz"]} == lookups


def test_reversed_gives_the_keys_in_reverse_order(sample):
    assert list(reversed(sample)) == list(reversed(sample.keys()))
    assert list(reversed(FrozenDict())) == []
    assert list(reversed(FrozenDict({0: "a", 1: "b"}))) == [1, 0]  # not the index fallback (KeyError: 2)
    assert list(reversed(NULL_FROZEN_DICT)) == list(NULL_FROZEN_DICT) == ["__null__"]

    class Sub(FrozenDict):
        def keys(self):
            return ["x", "y"]

    assert list(reversed(Sub({"a": 1}))) == ["y", "x"] and list(Sub({"a": 1})) == ["x", "y"]


def test_read_only_attributes(sample):
    assert sample._fast_keys == set(sample.keys()) and type(sample._fast_keys) is set
    assert all(any(k is m for m in sample._fast_keys) for k in sample.keys())
    for name in ["_fast_keys", "_keys", "_values", "_items"]:
        with pytest.raises(AttributeError):
            setattr(sample, name, None)


class LooksLikeA:
    """Not a str, yet equal to 'a' and hashing like it."""

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        return other == "a"


@pytest.mark.parametrize("data", [{"a": 1, "b": 2}, [("a", 1), ("b", 2)], {"a": 1, b"b": 2}], ids=repr)
def test_keys_of_other_kinds_find_plain_keys(data):
    x = FrozenDict(data)
    assert LooksLikeA() in x and x[LooksLikeA()] == 1 and x.get(LooksLikeA()) == 1
    assert b"a" not in x and x.get(b"a") is None
    assert x._fast_keys is not x._fast_keys and x._fast_keys == set(x.keys())
    assert NullFrozenDict()._fast_keys == set()


class RaisesOnSecondComparison:
    """Equal to 'a' at the key-set test, raising at the data dict's lookup."""

    def __init__(self):
        self.comparisons = 0

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        self.comparisons += 1
        if self.comparisons > 1:
            raise LookupError("second comparison")
        return other == "a"


@pytest.mark.parametrize("lookup", [lambda x, k: x.get(k), lambda x, k: x.get(k, 0), lambda x, k: x[k]],
                         ids=["get", "get with default", "subscript"])
@pytest.mark.parametrize("data", [{"a": 1}, [("a", 1)], {"a": 1, b"b": 2}], ids=repr)
def test_an_error_in_the_data_lookup_propagates(data, lookup):
    key = RaisesOnSecondComparison()
    with pytest.raises(LookupError, match="second comparison") as info:
        lookup(FrozenDict(data), key)
    assert key.comparisons == 2
    assert "quartz_kit.frozen.FrozenDict._get" in entry_names(info)


def test_equal_keys_of_different_types_find_each_other():
    x = FrozenDict([(1, "int")])
    assert x[1.0] == x[True] == "int"
    y = FrozenDict([(1.0, "float"), (True, "bool")])
    assert len(y) == 1 and y[1] == "bool" and next(iter(y)) == 1.0


class FrozenDictRecord(ctypes.Structure):
    """The instance record of FrozenDict, as native code of other extensions reads it."""

    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("reserved", ctypes.c_int32),
        ("flag", ctypes.c_int32),
        ("vtab", ctypes.c_void_p),
        ("cached_hash", NATIVE_LONG),
        ("size", ctypes.c_ssize_t),
        ("hash_getter", ctypes.c_void_p),
        ("hash_compute", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("_fast_keys", ctypes.c_void_p),
        ("_keys", ctypes.c_void_p),
        ("_values", ctypes.c_void_p),
        ("_items", ctypes.c_void_p),
        ("key_kinds", ctypes.c_int32),
    ]


def native_field(x, name):
    """The object a field of x's instance record points to, read without calling into x."""
    return ctypes.cast(getattr(FrozenDictRecord.from_address(id(x)), name), ctypes.py_object).value


CONSTRUCTION_ROUTES = {
    "dict of str keys": lambda: FrozenDict({"a": 1, "b": 2.5}),
    "dict with values to freeze": lambda: FrozenDict({"a": [1], "b": {"c": {2}}}),
    "dict of int, tuple and None keys": lambda: FrozenDict({1: "x", (2, "y"): None, None: 0}),
    "dict of str-subclass keys": lambda: FrozenDict({Text("a"): 1, Text("b"): 2}),
    "dict of user keys": lambda: FrozenDict({Opaque: 1, "a": 2}),
    "dict of str and bytes keys": lambda: FrozenDict({"a": 1, b"a": 2}),
    "dict subclass": lambda: FrozenDict(collections.OrderedDict(a=1, b=[2])),
    "list of pairs": lambda: FrozenDict([("a", 1), ("b", [2]), ("a", 3)]),
    "tuple of pairs with user keys": lambda: FrozenDict(((Opaque, 1), ("a", 2))),
    "iterator of pairs": lambda: FrozenDict(iter([("a", 1), (2, "b")])),
    "another FrozenDict": lambda: FrozenDict(FrozenDict({"ab": 1, "cd": 2})),
    "no data": lambda: FrozenDict(),
    "keyword data": lambda: FrozenDict(data={"k": 1}),
    "freeze of a dict": lambda: freeze({"a": 1, "b": [2]}),
    "freeze of a nested dict": lambda: freeze({"outer": {"inner": 1}})["outer"],
    "c_freeze of a dict in a list": lambda: freeze([{"x": 1}])[0],
    "Python subclass": lambda: type("Sub", (FrozenDict,), {})({"a": 1}),
    "NullFrozenDict": NullFrozenDict,
}


@pytest.mark.parametrize("route", CONSTRUCTION_ROUTES.values(), ids=CONSTRUCTION_ROUTES.keys())
def test_the_key_set_exists_when_construction_returns(route):
    x = route()
    keys = native_field(x, "_fast_keys")  # before any Python-level access could make it
    data = native_field(x, "data")
    assert type(keys) is set
    expected = set() if isinstance(x, NullFrozenDict) else data
    assert keys == set(expected) and all(any(k is m for m in keys) for k in expected)
    assert x._fast_keys == keys and x._fast_keys is not keys
    assert any(r is keys for r in gc.get_referents(x))


def test_the_native_record_matches_the_type():
    assert ctypes.sizeof(FrozenDictRecord) == FrozenDict.__basicsize__ == NullFrozenDict.__basicsize__
    x = FrozenDict({"a": 1})
    assert native_field(x, "data") == {"a": 1} and FrozenDictRecord.from_address(id(x)).size == 1


class CountingText(str):
    """A str subclass whose comparison is Python code: lookups make every call of the
    key-set route (the key set, then the data dict)."""

    calls = 0

    def __eq__(self, other):
        CountingText.calls += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class Name(str):
    pass


class Number(int):
    pass


@pytest.mark.parametrize(
    "operation, calls",
    [(lambda x, k: k in x, 1), (lambda x, k: x.get(k), 2), (lambda x, k: x[k], 3)],
    ids=["in", "get", "subscript"],
)
def test_keys_with_python_comparison_keep_the_key_set_route(operation, calls):
    x = FrozenDict({"a": 1, "b": 2})
    CountingText.calls = 0
    assert operation(x, CountingText("a")) in (True, 1)
    assert CountingText.calls == calls


@pytest.mark.parametrize(
    "data, hit, miss",
    [
        ({"a": 1, "b": 2}, Name("a"), Name("z")),
        ({Name("a"): 1, Name("b"): 2}, "a", "z"),
        ({Name("a"): 1, Name("b"): 2}, Name("a"), Name("z")),
        ({1: "a", 2: "b"}, Number(1), Number(3)),
        ({Number(1): "a", 2.5: "b"}, 1.0, Number(3)),
        ({True: "t"}, Number(1), Number(0)),
    ],
    ids=repr,
)
def test_keys_of_str_and_int_subclasses(data, hit, miss):
    x = FrozenDict(data)
    value = data[hit]
    assert x[hit] == value and x.get(hit) == value and hit in x
    assert miss not in x and x.get(miss, "d") == "d"
    with pytest.raises(KeyError):
        x[miss]
    assert next(k for k in x if k == hit) is next(k for k in data if k == hit)


# --- hashing --------------------------------------------------------------------


@pytest.mark.parametrize(
    "data",
    [{}, {"a": 1}, {"a": 1, "b": 2}, {(1, 2): (3, 4)}, {"v": 0}, {1: None, 2.5: "x", None: True}, {-1: 0, -2: 0}],
    ids=repr,
)
def test_hash_formula(data):
    x = FrozenDict(data)
    assert x.get_hash() == frozen_hash.mapping_hash(x.items())
    assert hash(x) == x.get_hash()


def test_empty_hash_is_that_of_the_empty_tuple():
    assert hash(FrozenDict()) == FrozenDict().get_hash() == frozen_hash.signed(hash(())) != 0
    assert hash(FrozenDict([])) == hash(FrozenDict({})) == hash(FrozenDict())


# Related mappings that a hash combining key and value hashes linearly (XOR of
# key ^ 31 * value) maps to one value.
RELATED = {
    "swapped values": [{"a": 1, "b": 2}, {"a": 2, "b": 1}],
    "equal coordinates": [{"x": i, "y": i} for i in range(3000)],
    "grid points": [{"x": x, "y": y} for x in range(60) for y in range(60)],
    "one key, values summing alike": [{"a": i, "b": 100 - i} for i in range(101)],
    "keys and values exchanged": [{"a": "b"}, {"b": "a"}],
    "entries that hash alike": [{-1: 0, -2: 0}, {}, {-1: 0}, {5: 0, 6: 0}],  # hash(-1) == hash(-2)
}


@pytest.mark.parametrize("mappings", RELATED.values(), ids=RELATED.keys())
def test_related_mappings_hash_apart(mappings):
    hashes = {hash(FrozenDict(m)) for m in mappings}
    assert len(hashes) == len(mappings)


def test_grid_points_spread_over_the_low_bits():
    """Hash tables index by the low bits: 3,600 points must use most of 4,096 slots,
    as a random function would (about 2,400)."""
    low = {hash(FrozenDict({"x": x, "y": y})) & 4095 for x in range(60) for y in range(60)}
    assert len(low) > 2000


@pytest.mark.parametrize("key", ["count", 0, 7, (1, "a"), None, b"k"], ids=repr)
def test_a_mapping_does_not_hash_like_its_key(key):
    """With a value hashing to 0 a linear formula gave the key's own hash, so the mapping
    met its key in a set and their comparison raised TypeError."""
    x = freeze({key: 0})
    assert hash(x) != hash(key)
    assert len({key, x}) == 2 and len({x, key}) == 2


def test_hash_ignores_insertion_order():
    a = FrozenDict({"a": 1, "b": 2})
    b = FrozenDict({"b": 2, "a": 1})
    assert hash(a) == hash(b) and a == b
    assert FrozenDict({"k": [1]}) == FrozenDict([("k", (1,))])
    assert hash(FrozenDict({"k": [1]})) == hash(FrozenDict([("k", (1,))]))


class FixedHash:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __hash__(self):
        self.calls += 1
        return self.value


def test_a_computed_hash_of_minus_one():
    key = FixedHash(-2)
    value = FixedHash(frozen_hash.value_hash_for(-1, -2))
    x = FrozenDict([(key, value)])
    key.calls = 0
    assert x.get_hash() == -1  # also the "not set" marker: still cached
    assert hash(x) == -2
    assert x.get_hash() == -1 and key.calls == 1


def test_hash_is_computed_once():
    value = FixedHash(5)
    x = FrozenDict({"a": value})
    assert hash(x) == hash(x) == x.get_hash()
    assert value.calls == 1


def test_failed_hash_leaves_the_mapping_usable_and_retries():
    class FailsOnce:
        failed = False

        def __hash__(self):
            if not FailsOnce.failed:
                FailsOnce.failed = True
                raise RuntimeError("not yet")
            return 3

    x = FrozenDict({"a": FailsOnce()})
    with pytest.raises(RuntimeError, match="not yet") as info:
        hash(x)
    names = entry_names(info)
    for name in ["quartz_kit.utils.Hash_Object", "quartz_kit.utils.compute_dict_hash",
                 "quartz_kit.utils.get_cached_hash_cond", "quartz_kit.frozen.FrozenDict.__hash__"]:
        assert name in names
    assert hash(x) == frozen_hash.mapping_hash(x.items())


def test_unhashable_value_fails_only_hashing():
    x = FrozenDict({"a": bytearray(b"x")})
    assert x["a"] == bytearray(b"x")
    for _ in range(2):
        with pytest.raises(TypeError, match="unhashable type: 'bytearray'"):
            hash(x)
    with pytest.raises(TypeError, match="unhashable"):
        x.get_hash()


def test_frozen_dicts_are_usable_as_keys():
    table = {freeze({"a": [1]}): "found"}
    assert table[FrozenDict({"a": (1,)})] == "found"
    assert len({FrozenDict({"a": 1, "b": 2}), FrozenDict({"b": 2, "a": 1})}) == 1


# --- equality --------------------------------------------------------------------


class Spy:
    compared = 0

    def __eq__(self, other):
        Spy.compared += 1
        return NotImplemented

    __hash__ = object.__hash__


def test_sizes_are_compared_first():
    Spy.compared = 0
    a, b = FrozenDict({"a": Spy()}), FrozenDict({"a": Spy(), "b": 1})
    assert (a == b, a != b) == (False, True)
    assert Spy.compared == 0
    c = FrozenDict({"a": Spy()})
    assert (a == c, a != c) == (False, True)
    assert Spy.compared > 0


class Touchy:
    def __eq__(self, other):
        raise ArithmeticError("compared")

    __hash__ = object.__hash__


@pytest.mark.parametrize("op, helper", [("__eq__", "Dict_EQ"), ("__ne__", "Dict_NE")])
def test_failing_value_comparison_propagates(op, helper):
    a, b = FrozenDict({"k": Touchy()}), FrozenDict({"k": Touchy()})
    with pytest.raises(ArithmeticError, match="compared") as info:
        getattr(a, op)(b)
    names = entry_names(info)
    assert f"quartz_kit.utils.{helper}" in names and f"quartz_kit.frozen.FrozenDict.{op}" in names


@pytest.mark.parametrize("other", [{"k": 1}, 1, "k", [("k", 1)], frozenset()], ids=repr)
def test_comparing_with_other_types_raises(other):
    x = FrozenDict({"k": 1})
    message = f"Cannot convert {type(other).__name__} to quartz_kit.frozen.FrozenDict"
    for compare in [lambda: x == other, lambda: other == x, lambda: x != other, lambda: other != x]:
        with pytest.raises(TypeError) as info:
            compare()
        assert str(info.value) == message
        assert info.value.__notes__ == [
            "A FrozenDict compares only with a FrozenDict or None: compare dict(fd) == d, or freeze(d) == fd."
        ]


def test_none_and_ordering():
    x = FrozenDict({"k": 1})
    assert (x == None, x != None) == (False, True)  # noqa: E711
    for compare in [lambda: x < x, lambda: x <= x, lambda: x > x, lambda: x >= x]:
        with pytest.raises(TypeError, match="not supported"):
            compare()
    assert x.__lt__(x) is NotImplemented


def test_equality_with_subclasses():
    class Sub(FrozenDict):
        pass

    assert Sub({"a": 1}) == FrozenDict({"a": 1}) and FrozenDict({"a": 1}) == Sub({"a": 1})
    assert Sub({"a": 1}) != FrozenDict({"a": 2})


# --- subclasses -------------------------------------------------------------------


def test_subclass_overrides_change_iteration_hash_and_str():
    class Sub(FrozenDict):
        def keys(self):
            return ["x", "y"]

        def get_hash(self):
            return -1

        def __repr__(self):
            return "custom"

    x = Sub({"a": 1})
    assert list(x) == ["x", "y"]
    assert hash(x) == -2 and x.get_hash() == -1
    assert str(x) == "custom" and repr(x) == "custom"
    assert x["a"] == 1 and len(x) == 1


def test_subclass_repr_uses_its_name():
    class Sub(FrozenDict):
        pass

    assert repr(Sub({"a": [1, 2]})) == "Sub({'a': (1, 2)})"
    assert repr(FrozenDict({"a": [1, 2]})) == str(FrozenDict({"a": [1, 2]})) == "FrozenDict({'a': (1, 2)})"
    assert repr(FrozenDict()) == "FrozenDict({})"


@pytest.mark.parametrize(
    "result, error, message",
    [
        (2**70, OverflowError, "^value too large to convert to long$"),
        ("x", TypeError, "^an integer is required$"),
        (None, TypeError, "^an integer is required$"),
    ],
)
def test_get_hash_override_results_are_converted(result, error, message):
    class Sub(FrozenDict):
        def get_hash(self):
            return result

    with pytest.raises(error, match=message):
        hash(Sub())


def test_get_hash_override_with_int_conversion():
    class Index:
        def __int__(self):
            return 41

    class BadIndex:
        def __int__(self):
            return "no"

    class Sub(FrozenDict):
        value = None

        def get_hash(self):
            return self.value

    x = Sub()
    x.value = Index()
    assert hash(x) == 41
    x.value = BadIndex()
    with pytest.raises(TypeError, match=r"^__int__ returned non-int \(type str\)$"):
        hash(x)


def test_subclass_with_extra_state_and_init():
    class Tagged(FrozenDict):
        def __init__(self, data=None, tag="t"):
            self.tag = tag

    with pytest.raises(TypeError, match="__cinit__"):
        Tagged({"a": 1}, tag="x")
    t = Tagged({"a": 1})
    assert t.tag == "t" and t["a"] == 1


# --- NullFrozenDict ---------------------------------------------------------------


def test_null_constants():
    assert NULL_KEY == "__null__"
    assert NULL_TUPLE == (NULL_KEY,) and NULL_TUPLE[0] is NULL_KEY
    assert NONE_TUPLE == (None,)
    assert NONE_ITEMS_TUPLE == ((NULL_KEY, None),)
    assert type(NULL_FROZEN_DICT) is NullFrozenDict


@pytest.mark.parametrize("x", [NULL_FROZEN_DICT, NullFrozenDict()], ids=["shared", "new"])
def test_null_frozen_dict_behaviour(x):
    assert len(x) == 0 and not x
    assert NULL_KEY not in x and [1] not in x
    assert x["anything"] is None and x[[1]] is None and x[NULL_KEY] is None
    assert x.keys() is NULL_TUPLE and x.values() is NONE_TUPLE and x.items() is NONE_ITEMS_TUPLE
    assert list(x) == ["__null__"]
    assert dict(x) == {"__null__": None}
    assert x.get("a") is None and x.get(NULL_KEY, 5) == 5
    with pytest.raises(TypeError, match="unhashable"):
        x.get([1])
    assert x.get_hash() == -1
    assert repr(x) == str(x) == "NullFrozenDict()"
    assert freeze(x) is x
    for refuse in [lambda: hash(x), x._compute_hash]:
        with pytest.raises(NotImplementedError, match="^NullFrozenDict does not support hashing$"):
            refuse()
    with pytest.raises(NotImplementedError):
        {x: 1}


@pytest.mark.parametrize(
    "other, equal",
    [(NULL_FROZEN_DICT, True), (NullFrozenDict(), True), (FrozenDict(), False), ({}, False), (None, False),
     (1, False)],
    ids=repr,
)
def test_null_equality(other, equal):
    x = NullFrozenDict()
    assert (x == other) is equal
    assert (x != other) is (not equal)


def test_null_equality_ignores_instance_checks_and_uses_subclass_eq():
    class Pretender:
        @property
        def __class__(self):
            return NullFrozenDict

    assert (NullFrozenDict() == Pretender()) is False

    class Sub(NullFrozenDict):
        def __eq__(self, other):
            return other == "magic"

    s = Sub()
    assert (s != "magic") is False and (s != "other") is True
    assert NullFrozenDict.__eq__(NullFrozenDict(), s) is True
    assert repr(s) == "Sub()"
    with pytest.raises(TypeError, match="not supported"):
        NullFrozenDict() < NullFrozenDict()


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1,), {}, TypeError, "'int' object is not iterable"),
        (({},), {}, TypeError, r"^__init__\(\) takes exactly 0 positional arguments \(1 given\)$"),
        ((), {"data": None}, TypeError, r"^__init__\(\) got an unexpected keyword argument 'data'$"),
        ((1, 2), {}, TypeError, r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"),
    ],
)
def test_null_construction_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        NullFrozenDict(*args, **kwargs)


def test_null_listings_follow_the_module_globals(monkeypatch):
    replacement = ("other",)
    monkeypatch.setattr(frozen, "NULL_TUPLE", replacement)
    assert NULL_FROZEN_DICT.keys() is replacement
    assert list(NULL_FROZEN_DICT) == ["other"]
    monkeypatch.delattr(frozen, "NONE_TUPLE")
    with pytest.raises(NameError, match="^name 'NONE_TUPLE' is not defined$"):
        NULL_FROZEN_DICT.values()


def test_null_init_needs_null_key(monkeypatch):
    monkeypatch.delattr(frozen, "NULL_KEY")
    with pytest.raises(NameError, match="^name 'NULL_KEY' is not defined$"):
        NullFrozenDict()


def test_null_reinitialisation_keeps_it_null():
    x = NullFrozenDict()
    assert x.get_hash() == -1
    x.__init__()
    assert x.get_hash() == -1 and len(x) == 0 and list(x) == [NULL_KEY]
    with pytest.raises(TypeError, match="takes exactly 0"):
        x.__init__(1)


def test_null_subclass_keeps_null_behaviour_with_overridden_listing():
    class Sub(NullFrozenDict):
        def keys(self):
            return ("x",)

    s = Sub()
    assert list(s) == ["x"] and s["y"] is None and len(s) == 0


# --- generics, Mapping and match -------------------------------------------------

TYPED_MODULE = """
import typing
from quartz_kit.frozen import FrozenDict, NullFrozenDict

Settings = FrozenDict[str, typing.Any]

def lookup(table: FrozenDict[str, int], key: str) -> int | None:
    return table.get(key)

def null() -> NullFrozenDict[str, None]:
    return NullFrozenDict()

class Config(FrozenDict[str, int]):
    limit: FrozenDict[str, tuple[int, ...]]
"""


def test_generic_subscripts_work_in_annotations_at_import_time(tmp_path, monkeypatch):
    """Without `from __future__ import annotations` the subscripts run at import."""
    import types
    import typing

    (tmp_path / "typed_frozen_module.py").write_text(TYPED_MODULE)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = __import__("typed_frozen_module")
    hints = typing.get_type_hints(module.lookup)
    assert hints["table"] == FrozenDict[str, int] and type(hints["table"]) is types.GenericAlias
    assert typing.get_origin(hints["table"]) is FrozenDict and typing.get_args(hints["table"]) == (str, int)
    assert typing.get_origin(typing.get_type_hints(module.null)["return"]) is NullFrozenDict
    assert module.lookup(FrozenDict({"a": 1}), "a") == 1
    config = module.Config({"a": 1})
    assert module.Config.__bases__ == (FrozenDict,)
    assert config["a"] == 1 and hash(config) == hash(FrozenDict({"a": 1}))
    assert typing.get_type_hints(module.Config)["limit"] == FrozenDict[str, tuple[int, ...]]


@pytest.mark.parametrize("cls", [FrozenDict, NullFrozenDict, type("Sub", (FrozenDict,), {})])
def test_subscripting_gives_a_generic_alias_of_the_class(cls):
    import types

    alias = cls[str, int]
    assert type(alias) is types.GenericAlias and alias.__origin__ is cls and alias.__args__ == (str, int)
    assert repr(cls[int, str]).endswith(f"{cls.__name__}[int, str]")


def test_frozen_dicts_are_mappings():
    from collections.abc import Hashable, Mapping, MutableMapping

    sub = type("Sub", (FrozenDict,), {})
    for x in (FrozenDict({"a": 1}), NULL_FROZEN_DICT, sub({"a": 1})):
        assert isinstance(x, Mapping) and isinstance(x, Hashable) and not isinstance(x, MutableMapping)
    assert issubclass(FrozenDict, Mapping) and issubclass(NullFrozenDict, Mapping) and not isinstance(FrozenDict(), dict)
    for flag_holder in (FrozenDict, NullFrozenDict, sub):
        assert flag_holder.__flags__ & (1 << 6)  # Py_TPFLAGS_MAPPING: match takes mapping patterns
        assert not flag_holder.__flags__ & (1 << 5)  # and never sequence patterns


def describe(value):
    match value:
        case {"kind": "point", "x": int(x), "y": int(y)}:
            return ("point", x, y)
        case {"kind": str(kind), **rest}:
            return (kind, rest)
        case {"items": [first, *_]}:
            return ("items", first)
        case {}:
            return "other mapping"
        case [*items]:
            return ("sequence", len(items))
        case _:
            return "other"


@pytest.mark.parametrize(
    "value, expected",
    [
        (FrozenDict({"kind": "point", "x": 1, "y": 2}), ("point", 1, 2)),
        (freeze({"kind": "box", "size": [1, 2]}), ("box", {"size": (1, 2)})),
        (freeze({"items": [{"a": 1}, 2]}), ("items", FrozenDict({"a": 1}))),
        (FrozenDict({"kind": 5}), "other mapping"),
        (FrozenDict(), "other mapping"),
        (NULL_FROZEN_DICT, "other mapping"),  # reports no member, so no key pattern matches
        (type("Sub", (FrozenDict,), {})({"kind": "sub"}), ("sub", {})),
        ((1, 2), ("sequence", 2)),
    ],
    ids=repr,
)
def test_match_takes_mapping_patterns(value, expected):
    assert describe(value) == expected


# --- types, pickling and copying --------------------------------------------------


def test_type_facts():
    assert FrozenDict.__bases__ == (BasicHashable,)
    assert NullFrozenDict.__bases__ == (FrozenDict,)
    assert FrozenDict.__module__ == NullFrozenDict.__module__ == "quartz_kit.frozen"
    assert FrozenDict.__doc__ == "FrozenDict(data=None)" and NullFrozenDict.__doc__ == "NullFrozenDict()"
    assert FrozenDict.get.__doc__ == "FrozenDict.get(self, key, default=None)"
    assert FrozenDict.keys.__doc__ == "FrozenDict.keys(self)"
    assert FrozenDict.values.__doc__ == "FrozenDict.values(self)"
    assert FrozenDict.items.__doc__ == "FrozenDict.items(self)"
    assert FrozenDict.get_hash.__doc__ == "FrozenDict.get_hash(self) -> long"
    assert NullFrozenDict.keys.__doc__ == "NullFrozenDict.keys(self)"
    assert NullFrozenDict._compute_hash.__doc__ == "NullFrozenDict._compute_hash(self) -> long"
    assert isinstance(FrozenDict(), BasicHashable)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("freeze", "(obj)"),
        ("is_primitive", "(obj)"),
        ("thaw", "(obj)"),
        ("FrozenDict", "(data=None)"),
        ("FrozenDict.get", "(self, /, key, default=None)"),
        ("FrozenDict.keys", "(self, /)"),
        ("FrozenDict.values", "(self, /)"),
        ("FrozenDict.items", "(self, /)"),
        ("FrozenDict.get_hash", "(self, /)"),
        ("FrozenDict.fromkeys", "(iterable, value=None)"),
        ("FrozenDict.copy", "(self, /)"),
        ("FrozenDict.set", "(self, /, key, value)"),
        ("FrozenDict.delete", "(self, /, key)"),
        ("FrozenDict.update", "(self, /, other)"),
        ("FrozenDict.__reversed__", "(self, /)"),
        ("FrozenDict.__class_getitem__", "(item, /)"),
        ("FrozenDict.__or__", "(self, value, /)"),
        ("FrozenDict.__getitem__", "(self, key, /)"),
        ("NullFrozenDict", "()"),
        ("NullFrozenDict.keys", "(self, /)"),
        ("NullFrozenDict.values", "(self, /)"),
        ("NullFrozenDict.items", "(self, /)"),
        ("NullFrozenDict._compute_hash", "(self, /)"),
    ],
)
def test_public_callables_have_signatures(name, signature):
    import inspect

    target = frozen
    for part in name.split("."):
        target = getattr(target, part)
    assert str(inspect.signature(target)) == signature


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("BasicHashable", "(*args, **kwargs)", "Base of the package's immutable, hashable types."),
        ("HashableValues", "(*values)", "An immutable, hashable tuple of values."),
        ("CacheKey", "(*parts)", "A hashable cache key made of its parts."),
    ],
)
def test_the_base_types_have_signatures(name, signature, doc):
    import inspect

    import quartz_kit.utils as utils

    cls = getattr(utils, name)
    assert str(inspect.signature(cls)) == signature and cls.__doc__ == doc


def test_every_public_callable_of_the_module_has_a_signature():
    import inspect

    # The pickling refusal (__reduce__, __setstate__ and their module-level
    # copies) is installed by the module frame, not by this module.
    refusal = {"__reduce__", "__setstate__"}
    missing = []
    for name, value in vars(frozen).items():
        if name.startswith("_"):
            continue
        targets = [(name, value)]
        if isinstance(value, type):
            targets += [(f"{name}.{attr}", getattr(value, attr)) for attr, raw in vars(value).items()
                        if callable(raw) or isinstance(raw, classmethod)]
        for label, target in targets:
            if not callable(target) or label.rpartition(".")[2] in refusal:
                continue
            try:
                inspect.signature(target)
            except ValueError:
                missing.append(label)
    assert missing == []


def test_signatures_leave_the_documentation_as_it_was():
    assert FrozenDict.__doc__ == "FrozenDict(data=None)" and NullFrozenDict.__doc__ == "NullFrozenDict()"
    assert frozen.freeze.__doc__ == "freeze(obj)\n\nFreeze an object by making it immutable and thus hashable."
    assert frozen.is_primitive.__doc__ == "is_primitive(obj) -> bool"
    assert FrozenDict.get.__text_signature__ == "($self, /, key, default=None)"
    sub = type("Sub", (FrozenDict,), {})
    assert sub.__doc__ is None and str(__import__("inspect").signature(sub)) == "(data=None)"


@pytest.mark.parametrize("x", [FrozenDict({"a": 1}), NULL_FROZEN_DICT], ids=["FrozenDict", "NullFrozenDict"])
@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy, lambda x: x.__setstate__({})])
def test_pickling_and_copying_are_refused(x, operation):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__\n"):
        operation(x)


# --- keys whose comparison can warn ---------------------------------------------

BYTES_WARNING_SCRIPT = r"""
import json, warnings
from quartz_kit.frozen import FrozenDict

class Name(str):
    pass

class Blob(bytes):
    pass

mixed = {b"abc": 1, "abc": 2}  # made while BytesWarning only prints
warnings.simplefilter("error", BytesWarning)
cases = {
    "str probe among bytes": lambda: "abc" in FrozenDict({b"abc": 1}),
    "str subscript among bytes": lambda: FrozenDict({b"abc": 1})["abc"],
    "bytes probe among int": lambda: b"" in FrozenDict({0: 1}),
    "bytes get among str": lambda: FrozenDict({"abc": 1}).get(b"abc"),
    "tuple probe": lambda: (b"abc", 1) in FrozenDict({("abc", 1): 2}),
    "construction from str and bytes": lambda: FrozenDict(mixed),
    "construction from pairs": lambda: FrozenDict([(b"abc", 1), ("abc", 2)]),
    "str-subclass probe among bytes": lambda: Name("abc") in FrozenDict({b"abc": 1}),
    "bytes-subclass get among str-subclass keys": lambda: FrozenDict({Name("abc"): 1}).get(Blob(b"abc")),
    "construction from str-subclass and bytes pairs": lambda: FrozenDict([(Name("abc"), 1), (b"abc", 2)]),
    "bytes among bytes": lambda: FrozenDict({b"abc": 1})[b"abc"],
    "bytes-subclass among bytes": lambda: FrozenDict({b"abc": 1})[Blob(b"abc")],
    "str among str and float": lambda: FrozenDict({"abc": 1, 1.5: 2})["abc"],
}
outcome = {}
for name, case in cases.items():
    try:
        case()
        outcome[name] = "quiet"
    except BytesWarning:
        outcome[name] = "BytesWarning"
print(json.dumps(outcome))
"""


def test_comparisons_that_warn_still_happen_under_python_b():
    """With `python -b`, bytes met by str or int in a probe warns: the lookups
    that the key set would make must still be made (and warn) there."""
    import json
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-b", "-c", BYTES_WARNING_SCRIPT], capture_output=True, text=True,
                            check=True)
    outcome = json.loads(result.stdout)
    quiet = {"bytes among bytes", "str among str and float", "bytes-subclass among bytes"}
    assert outcome == {name: "quiet" if name in quiet else "BytesWarning" for name in outcome}
