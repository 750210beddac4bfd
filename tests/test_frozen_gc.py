"""quartz_kit.frozen: reference ownership, the cycle collector and deep nesting."""

import ctypes
import gc
import sys
import weakref

import pytest
from native_access import type_slot

from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, NullFrozenDict, freeze, thaw


class Node:
    """A weak-referenceable value or key that can point back at a mapping."""

    def __init__(self, name="n"):
        self.name = name
        self.back = None

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Node) and other.name == self.name


def collected(ref):
    gc.collect()
    return ref() is None


def test_keys_values_and_listings_die_with_the_mapping():
    key, value = Node("k"), Node("v")
    refs = [weakref.ref(key), weakref.ref(value)]
    x = FrozenDict([(key, value)])
    x.keys(), x.values(), x.items(), hash(x)
    del key, value
    assert all(r() is not None for r in refs)
    del x
    assert all(r() is None for r in refs)  # plain reference counting, no collection needed


@pytest.mark.parametrize("through", ["value", "key", "nested value", "cached list"])
def test_cycles_through_the_mapping_are_collected(through):
    node = Node()
    if through == "value":
        x = FrozenDict({"k": node})
    elif through == "key":
        x = FrozenDict([(node, 1)])
    elif through == "nested value":
        x = FrozenDict({"k": [1, {"inner": node}]})
    else:
        x = FrozenDict([(node, 1)])
        x.keys()
    node.back = x
    refs = [weakref.ref(node)]
    del node, x
    assert collected(refs[0])


def test_the_collector_sees_the_data_dict():
    node = Node()
    x = FrozenDict({"k": node})
    assert any(type(r) is dict and r.get("k") is node for r in gc.get_referents(x))
    assert any(type(r) is set and r == {"k"} for r in gc.get_referents(x))


@pytest.mark.parametrize("cls", [FrozenDict, NullFrozenDict])
def test_a_cleared_instance_behaves_as_empty(cls):
    """What the collector's clearing leaves must survive any later use."""
    node = Node()
    x = FrozenDict({"a": node, "b": [1]}) if cls is FrozenDict else NullFrozenDict()
    ref = weakref.ref(node)
    del node
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(type_slot(cls, "tp_clear"))
    assert clear(x) == 0
    assert ref() is None
    assert x._fast_keys is None and x._keys is None
    assert len(x) == 0 and not x
    assert "a" not in x and [1] not in x
    assert x.get("a", 5) == 5
    if cls is FrozenDict:
        with pytest.raises(KeyError):
            x["a"]
        assert list(x) == [] and x.keys() == [] and x.values() == [] and x.items() == []
        assert repr(x) == "FrozenDict({})"
        assert x == FrozenDict() and not (x != FrozenDict())
        assert hash(x) == hash(FrozenDict())
    else:
        assert x["a"] is None and list(x) == ["__null__"]
        assert repr(x) == "NullFrozenDict()"
    assert freeze(x) is x
    assert thaw(x) == {} if cls is FrozenDict else thaw(x) is x
    gc.collect()
    del x
    gc.collect()


def test_natural_collection_of_a_cycle_leaves_no_crash():
    class Holder:
        __slots__ = ("mapping", "__weakref__")

    for _ in range(50):
        h = Holder()
        h.mapping = FrozenDict({"h": h, "data": [1, 2, {"x": h}]})
        h.mapping.items()
    ref = weakref.ref(h)
    del h
    assert collected(ref)


def test_resurrection_by_a_finaliser():
    keep = []

    class Phoenix(FrozenDict):
        def __del__(self):
            keep.append(self)

    x = Phoenix({"a": [1]})
    del x
    gc.collect()
    (x,) = keep
    assert x["a"] == (1,) and len(x) == 1 and hash(x) == hash(FrozenDict({"a": (1,)}))
    keep.clear()
    del x
    gc.collect()


def test_subclass_instances_with_dict_and_slots_are_collected():
    class WithDict(FrozenDict):
        pass

    class WithSlots(FrozenDict):
        __slots__ = ("extra",)

    for cls in (WithDict, WithSlots):
        node = Node()
        x = cls({"n": node})
        if cls is WithDict:
            x.me = x
        else:
            x.extra = x
        node.back = x
        ref = weakref.ref(node)
        del x, node
        assert collected(ref)


def constructions(shared):
    """Every construction path, successful or not, sharing `shared`."""
    FrozenDict({"a": shared, "b": [shared], shared.name: {"c": shared}})
    FrozenDict([("a", shared), ("b", (shared, [shared]))])
    FrozenDict({Node("k"): shared})
    freeze([{"x": shared}, {shared}, (shared,)])
    hash(FrozenDict({"a": shared}))
    FrozenDict({"a": shared}).items()
    NullFrozenDict().keys()
    for bad in ([("a", shared), ("b", shared, 3)], [("a", shared), ([], shared)], [("a", shared), 1]):
        with pytest.raises((TypeError, ValueError)):
            FrozenDict(bad)
    with pytest.raises(TypeError):
        hash(FrozenDict({"a": [shared], "b": bytearray()}))
    with pytest.raises(TypeError):
        NullFrozenDict([("a", shared)])


class Prowler(set):
    """A set whose iteration, run while freezing it as a mapping's value, uses
    every FrozenDict the collector can show (as a memory profiler or debugger
    walking gc.get_objects() from another thread might)."""

    met = []

    def __iter__(self):
        for o in gc.get_objects():
            if type(o) is FrozenDict and o._fast_keys is None:  # not (yet) built
                Prowler.met.append(o)
                o.keys(), o.values(), o.items(), hash(o)
        return super().__iter__()


@pytest.mark.parametrize(
    "make",
    [
        lambda: FrozenDict({"a": Prowler({1}), "b": 2}),
        lambda: FrozenDict([("a", Prowler({1})), ("b", 2)]),
        lambda: FrozenDict(iter([("a", Prowler({1})), ("b", 2)])),
        lambda: freeze({"a": Prowler({1}), "b": 2}),
    ],
    ids=["dict", "pairs", "iterator", "freeze"],
)
def test_a_mapping_under_construction_is_out_of_the_collectors_sight(make):
    # Otherwise the listings and the hash of the still-empty mapping would be
    # cached for good.
    Prowler.met.clear()
    x = make()
    assert Prowler.met == []
    assert x.keys() == ["a", "b"] and list(x) == ["a", "b"] and len(x.items()) == 2
    assert hash(x) == hash(FrozenDict({"a": frozenset({1}), "b": 2}))


class SetProwler(set):
    """A set whose iteration, run while freeze() builds its frozenset, looks
    for that frozenset through the collector between two elements."""

    marker = object()
    met = []

    def __iter__(self):
        yield SetProwler.marker
        for o in gc.get_objects():
            if type(o) is frozenset and SetProwler.marker in o:
                SetProwler.met.append(o)
                hash(o)
        yield 2


def test_a_frozenset_being_filled_is_out_of_the_collectors_sight():
    # Otherwise its hash could be cached while it still grows, and a
    # reference kept meanwhile made the next addition fail.
    SetProwler.met.clear()
    x = freeze(SetProwler())
    assert SetProwler.met == []
    assert x == {SetProwler.marker, 2} and hash(x) == hash(frozenset({SetProwler.marker, 2}))
    assert gc.is_tracked(x)


def test_no_reference_or_object_growth():
    shared = Node("shared")
    for _ in range(3):
        constructions(shared)  # warm up caches (traceback entries, interned names)
    gc.collect()
    refcount = sys.getrefcount(shared)
    objects = len(gc.get_objects())
    for _ in range(300):
        constructions(shared)
    gc.collect()
    assert sys.getrefcount(shared) == refcount
    assert len(gc.get_objects()) <= objects + 10


def test_shared_null_instance_is_not_consumed():
    refcount = sys.getrefcount(NULL_FROZEN_DICT)
    for _ in range(100):
        freeze([NULL_FROZEN_DICT, {"n": NULL_FROZEN_DICT}])
        NULL_FROZEN_DICT.keys()
    assert sys.getrefcount(NULL_FROZEN_DICT) == refcount


# --- deep nesting -------------------------------------------------------------------


def build_deep(depth=100_000):
    x = FrozenDict()
    for _ in range(depth):
        x = FrozenDict({"a": x})
    return x


@pytest.fixture(scope="module")
def deep():
    return build_deep()


def test_deeply_nested_mappings_are_destroyed_without_recursion():
    x = FrozenDict()
    for _ in range(200_000):
        x = FrozenDict([("a", x)])
    del x  # must not exhaust the C stack


@pytest.mark.parametrize("operation", [hash, repr, lambda x: x == build_deep()], ids=["hash", "repr", "eq"])
def test_deeply_nested_mappings_refuse_by_recursion_error(deep, operation):
    with pytest.raises(RecursionError):
        operation(deep)


@pytest.mark.parametrize(
    "wrap",
    [lambda v: [v], lambda v: {"k": v}, lambda v: (1, v), lambda v: {"k": [v]}],
    ids=["list", "dict", "tuple", "dict of list"],
)
def test_freezing_beyond_the_recursion_limit_raises(wrap):
    value = None
    for _ in range(50_000):
        value = wrap(value)
    with pytest.raises(RecursionError):
        freeze(value)
    with pytest.raises(RecursionError):
        FrozenDict({"top": value})


# --- re-initialisation while the data dict is in use -------------------------------


class KeepsData(NullFrozenDict):
    """A NullFrozenDict whose own __init__ keeps the data of its creation."""

    def __init__(self, *args):
        pass


def test_reinitialising_during_a_lookup_keeps_the_probed_dict_alive():
    holder = []
    calls = []
    names = "abcdefgh"  # enough entries that the dict's key table is really freed

    class Key:
        def __init__(self, name):
            self.name = name

        def __hash__(self):
            return 1  # every key collides: each probe compares with all before

        def __eq__(self, other):
            calls.append(self.name)
            if holder and len(calls) == len(names) + 1:  # the first comparison of the data dict's probe
                NullFrozenDict.__init__(holder[0])
            return isinstance(other, Key) and other.name == self.name

    x = KeepsData([(Key(n), n.upper()) for n in names])
    holder.append(x)
    calls.clear()
    assert x.get(Key("h")) == "H"
    assert len(calls) == 2 * len(names) and list(x) == ["__null__"]


def test_reinitialising_during_repr_keeps_the_dict_alive():
    holder = []

    class Value:
        def __repr__(self):
            NullFrozenDict.__init__(holder[0])
            gc.collect()
            return "value"

    x = KeepsData([("a", Value()), ("b", Value())])
    holder.append(x)
    assert repr(x) == "KeepsData()"
    assert FrozenDict.__repr__(KeepsData([("a", 1)])) == "KeepsData({'a': 1})"
    y = KeepsData([("a", Value()), ("b", Value())])
    holder[0] = y
    assert FrozenDict.__repr__(y) == "KeepsData({'a': value, 'b': value})"
