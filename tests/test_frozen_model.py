"""quartz_kit.frozen against plain-Python models of freezing, thawing, lookup and hashing."""

import json

import frozen_hash
import pytest
from hypothesis import given
from hypothesis import strategies as st

from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, NullFrozenDict, freeze, thaw
from quartz_kit.utils import BasicHashable


class Mapping:
    """The model of a FrozenDict: its (key, frozen value) entries in order."""

    def __init__(self, items):
        self.items = items


def model_freeze(value):
    if value is None or type(value) is bool or isinstance(value, (str, bytes, int, float)):
        return value
    if isinstance(value, BasicHashable):
        return value
    if isinstance(value, (tuple, list)):
        return tuple(model_freeze(v) for v in value)
    if isinstance(value, dict):
        return Mapping([(k, model_freeze(v)) for k, v in value.items()])
    if isinstance(value, set):
        return frozenset(model_freeze(v) for v in value)
    return value


def same(actual, model):
    """Equal value, same types all the way down, primitives and keys by identity."""
    if isinstance(model, Mapping):
        return (
            type(actual) is FrozenDict
            and len(actual) == len(model.items)
            and all(a is k for a, (k, _) in zip(actual.keys(), model.items))
            and all(same(a, m) for a, (_, m) in zip(actual.values(), model.items))
        )
    if type(model) is tuple:
        return type(actual) is tuple and len(actual) == len(model) and all(map(same, actual, model))
    if type(model) is frozenset:
        return type(actual) is frozenset and actual == model
    return actual is model


class UserKey:
    """A key whose hashing and equality are Python code."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return hash(("user", self.n % 3))  # collisions on purpose

    def __eq__(self, other):
        return isinstance(other, UserKey) and other.n == self.n

    def __repr__(self):
        return f"UserKey({self.n})"


class Text(str):
    pass


scalars = (
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=4) | st.binary(max_size=3)
)
keys = (
    st.text(max_size=3)
    | st.integers(-3, 3)
    | st.floats(allow_nan=False, min_value=-3, max_value=3)
    | st.tuples(st.integers(0, 2), st.text(max_size=2))
    | st.builds(UserKey, st.integers(0, 6))
    | st.builds(Text, st.text(max_size=2))
    | st.binary(max_size=2)
    | st.none()
)
documents = st.recursive(
    scalars,
    lambda children: (
        st.lists(children, max_size=4)
        | st.tuples(children, children)
        | st.dictionaries(keys, children, max_size=4)
        | st.sets(st.integers() | st.text(max_size=3) | st.tuples(st.integers()), max_size=3)
    ),
    max_leaves=25,
)


@given(documents)
def test_freeze_follows_the_rules(value):
    assert same(freeze(value), model_freeze(value))


@given(st.dictionaries(keys, documents, max_size=8), st.lists(keys, max_size=6))
def test_frozen_dict_answers_like_the_dict(data, probes):
    x = FrozenDict(data)
    model = model_freeze(data)
    assert same(x, model)
    assert list(x) == list(data) and len(x) == len(data)
    marker = object()
    for key in list(data) + probes:
        if key in data:
            assert key in x
            assert same(x[key], model_freeze(data[key]))
            assert same(x.get(key, marker), model_freeze(data[key]))
        else:
            assert key not in x
            assert x.get(key, marker) is marker
            try:
                x[key]
            except KeyError as exc:
                assert exc.args == (key,)
            else:
                raise AssertionError(f"{key!r} found")


@given(st.dictionaries(keys, documents, max_size=8))
def test_hash_follows_the_formula_and_ignores_order(data):
    x = FrozenDict(data)
    expected = frozen_hash.mapping_hash(x.items())
    assert x.get_hash() == expected
    assert hash(x) == (expected if expected != -1 else -2)
    reordered = FrozenDict(list(reversed(list(data.items()))))
    assert reordered == x and not (reordered != x)
    assert hash(reordered) == hash(x)


@given(st.lists(st.tuples(keys, documents), max_size=8))
def test_pairs_with_repeated_keys_keep_the_first_key_and_the_last_value(pairs):
    model = {}
    for key, value in pairs:
        model[key] = model_freeze(value)
    x = FrozenDict(pairs)
    assert same(x, Mapping(list(model.items())))
    assert x._fast_keys == set(model)


@given(st.dictionaries(keys, documents, max_size=6), st.dictionaries(keys, documents, max_size=6))
def test_equality_matches_the_frozen_contents(a, b):
    x, y = FrozenDict(a), FrozenDict(b)
    try:
        expected = dict(x.items()) == dict(y.items())
    except TypeError:  # a FrozenDict value met a value of another type
        with pytest.raises(TypeError, match="^Cannot convert"):
            x == y
        return
    assert (x == y) is expected and (x != y) is (not expected)
    if expected:
        assert hash(x) == hash(y)


# --- thaw -----------------------------------------------------------------------


def model_thaw(value):
    if value is None or type(value) is bool or isinstance(value, (str, bytes, int, float)):
        return value
    if isinstance(value, NullFrozenDict):
        return value
    if isinstance(value, FrozenDict):
        return {k: model_thaw(v) for k, v in value.items()}
    if isinstance(value, dict):
        return {k: model_thaw(v) for k, v in value.items()}
    if isinstance(value, (tuple, list)):
        return [model_thaw(v) for v in value]
    if isinstance(value, (set, frozenset)):
        return set(value)
    return value


def same_plain(actual, model):
    """Equal, the same plain container types all the way down, keys and leaves by identity."""
    if type(model) is dict:
        return (
            type(actual) is dict
            and len(actual) == len(model)
            and all(a is m for a, m in zip(actual, model))
            and all(same_plain(actual[k], model[k]) for k in model)
        )
    if type(model) is list:
        return type(actual) is list and len(actual) == len(model) and all(map(same_plain, actual, model))
    if type(model) is set:
        return type(actual) is set and actual == model
    return actual is model


mixed = st.recursive(
    scalars | st.just(NULL_FROZEN_DICT),
    lambda children: (
        st.lists(children, max_size=3)
        | st.tuples(children, children)
        | st.dictionaries(keys, children, max_size=3)
        | st.dictionaries(keys, children, max_size=3).map(FrozenDict)
        | st.frozensets(st.integers() | st.text(max_size=3), max_size=3)
    ),
    max_leaves=20,
)


@given(documents)
def test_thaw_of_frozen_documents_follows_the_rules(value):
    frozen = freeze(value)
    assert same_plain(thaw(frozen), model_thaw(frozen))


@given(mixed)
def test_thaw_of_mixed_values_follows_the_rules(value):
    assert same_plain(thaw(value), model_thaw(value))


@given(documents)
def test_freeze_undoes_thaw(value):
    frozen = freeze(value)
    assert same(freeze(thaw(frozen)), model_freeze(value))
    assert freeze(thaw(frozen)) == frozen


json_documents = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=5),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=4), children, max_size=4),
    max_leaves=30,
)


@given(json_documents)
def test_json_documents_round_trip(doc):
    plain = thaw(freeze(doc))
    assert same_plain(plain, model_thaw(doc)) and plain == doc
    assert json.dumps(plain, sort_keys=True) == json.dumps(doc, sort_keys=True)
