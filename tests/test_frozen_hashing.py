"""quartz_kit.frozen: the hash and equality of FrozenDict."""

import frozen_hash
import pytest
from frozen_support import Text, entry_names
from hypothesis import given
from hypothesis import strategies as st

from quartz_kit.frozen import FrozenDict, freeze


@pytest.mark.parametrize(
    "data",
    [{}, {"a": 1}, {"a": 1, "b": 2}, {(1, 2): (3, 4)}, {"v": 0}, {1: None, 2.5: "x", None: True}, {-1: 0, -2: 0}],
    ids=repr,
)
def test_hash_formula(data):
    x = FrozenDict(data)
    assert x.get_hash() == frozen_hash.mapping_hash(x.items())
    assert hash(x) == x.get_hash()


_scalars = st.one_of(st.text(max_size=3), st.integers(), st.none(), st.floats(allow_nan=False), st.binary(max_size=2))


@given(
    st.dictionaries(
        st.one_of(st.text(max_size=3), st.integers(), st.tuples(st.integers())),
        st.one_of(_scalars, st.tuples(_scalars), st.builds(Text, st.text(max_size=2))),
    )
)
def test_hash_formula_over_mixed_entries(data):
    # Entries of str keys with str or int values are hashed apart from the rest.
    x = FrozenDict(data)
    assert hash(x) == x.get_hash() == frozen_hash.mapping_hash(x.items())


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
    for name in [
        "quartz_kit.utils.Hash_Object",
        "quartz_kit.utils.compute_dict_hash",
        "quartz_kit.utils.get_cached_hash_cond",
        "quartz_kit.frozen.FrozenDict.__hash__",
    ]:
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
