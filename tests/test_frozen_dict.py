"""quartz_kit.frozen: FrozenDict lookups, listings, its native record, and Python subclasses."""

import collections
import ctypes
import gc

import pytest
from frozen_support import Opaque, Text, entry_names
from hypothesis import given
from hypothesis import strategies as st
from native_access import FrozenDictRecord, native_field

from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, NullFrozenDict, freeze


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


class FailingEq:
    """Hashes like the key "a" and fails when compared with it."""

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise ZeroDivisionError


@pytest.mark.parametrize("key", [[1], FailingEq()], ids=["unhashable", "failing __eq__"])
def test_a_failing_membership_test_raises_with_both_entries(sample, key):
    with pytest.raises((TypeError, ZeroDivisionError)) as info:
        key in sample
    names = entry_names(info)
    assert "quartz_kit.frozen.FrozenDict._contains" in names and "quartz_kit.frozen.FrozenDict.__contains__" in names
    assert "zz" not in sample and "a" in sample  # a failure leaves nothing pending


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
    for listing, again, cached in [
        (keys, sample.keys(), sample._keys),
        (values, sample.values(), sample._values),
        (items, sample.items(), sample._items),
    ]:
        assert type(again) is type(cached) is list and again == cached == listing
        assert again is not listing and cached is not listing and cached is not again
    assert list(sample) == keys


@pytest.mark.parametrize(
    "handed_out",
    [
        lambda x: x.keys(),
        lambda x: x.values(),
        lambda x: x.items(),
        lambda x: x._keys,
        lambda x: x._values,
        lambda x: x._items,
        lambda x: x._fast_keys,
    ],
    ids=["keys", "values", "items", "_keys", "_values", "_items", "_fast_keys"],
)
@pytest.mark.parametrize(
    "x",
    [FrozenDict({"a": 1, 2: (3,)}), FrozenDict([((1,), 2), (Opaque, 3)]), NULL_FROZEN_DICT, NullFrozenDict()],
    ids=repr,
)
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


@pytest.mark.parametrize(
    "lookup",
    [lambda x, k: x.get(k), lambda x, k: x.get(k, 0), lambda x, k: x[k]],
    ids=["get", "get with default", "subscript"],
)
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


@given(
    st.dictionaries(st.integers(-300, 300) | st.booleans(), st.integers()),
    st.lists(
        st.integers(-300, 300)
        | st.floats(allow_nan=False)
        | st.booleans()
        | st.none()
        | st.text(max_size=1)
        | st.tuples(st.integers(0, 3))
    ),
)
def test_membership_among_int_keys_answers_as_dict(data, probes):
    # Int keys answer plain probes from the data dict, the others from the key set.
    x = FrozenDict(data)
    assert [p in x for p in probes] == [p in data for p in probes]
    assert [x.get(p, ...) for p in probes] == [data.get(p, ...) for p in probes]
