"""How lru_cache finds a call's key in a bounded store without building it:
the hash of the key tuple computed from the arguments, then an item-by-item
comparison with the stored key tuples."""

import functools
import math
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quartz_kit.memo import lru_cache


class HashesMinusOne:
    """hash() turns the -1 its __hash__ gives into -2."""

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        return -1

    def __eq__(self, other):
        return isinstance(other, HashesMinusOne) and other.tag == self.tag


NAN = math.nan
SCALAR = st.one_of(
    st.integers(),
    st.sampled_from([-1, -2, 0, True, False, 2**61 - 1, 2**61, -(2**63), 2**64 + 5]),
    st.floats(allow_nan=False),
    st.sampled_from([-1.0, -0.0, math.inf, NAN, 1e300]),
    st.text(max_size=5),
    st.sampled_from([None, b"x", frozenset({1, "a"}), HashesMinusOne(1), HashesMinusOne(2), int, str]),
)
VALUE = st.recursive(SCALAR, lambda inner: st.lists(inner, max_size=3).map(tuple), max_leaves=6)


def copied(value):
    """An equal value that is a distinct object wherever the type allows."""
    if type(value) is int:
        return int(str(value))
    if type(value) is str:
        return "".join(list(value))
    if type(value) is float and value == value:
        return float(repr(value))
    if type(value) is tuple:
        return tuple(copied(v) for v in value)
    return value


@settings(max_examples=300)
@given(
    args=st.lists(VALUE, max_size=4),
    kwargs=st.dictionaries(st.sampled_from(["a", "b", "c"]), VALUE, max_size=2),
    typed=st.booleans(),
    ttl=st.sampled_from([None, 3600]),
)
def test_keys_are_stored_under_the_tuples_hash_and_found_from_equal_arguments(args, kwargs, typed, ttl):
    f = lru_cache(maxsize=8, typed=typed, ttl=ttl)(lambda *a, **k: object())
    result = f(*args, **kwargs)
    [key] = f.cache.keys()
    # The cache hashes the key object itself here: a key filed under another
    # hash than the tuple's would not be found.
    assert f.cache.get(copied(key) if type(key) is tuple else key) is result
    assert f(*[copied(a) for a in args], **{k: copied(v) for k, v in kwargs.items()}) is result
    assert f.cache_info()[:2] == (1, 1)
    # And a key the cache was given from outside is found from the arguments.
    f.cache.clear()
    f.cache[key] = "stored outside"
    assert f(*args, **kwargs) == "stored outside"


@pytest.mark.parametrize("args", [(), (1, 2), ("a", 1.5), ((1, (2, 3)), None), (-1, -2), (HashesMinusOne(0), 0)])
def test_hash_of_the_key_is_the_tuples(args):
    f = lru_cache(maxsize=4)(lambda *a: None)
    f(*args)
    key = args if len(args) != 1 or type(args[0]) not in (int, str) else args[0]
    assert f.cache.keys() == [key] and hash(f.cache.keys()[0]) == hash(key) and key in f.cache


def test_a_nan_argument_is_found_again_as_the_same_object():
    f = lru_cache(maxsize=4)(lambda a, b: object())
    first = f(NAN, 1)
    assert f(NAN, 1) is first and f(float("nan"), 1) is not first


class Equal:
    """Instances with one hash that compare through __eq__, which can be made
    to raise or to run code."""

    action = None

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if Equal.action:
            Equal.action(self, other)
        return isinstance(other, Equal) and other.tag == self.tag


@pytest.fixture
def equal_action():
    yield lambda action: setattr(Equal, "action", action)
    Equal.action = None


def raise_value_error(a, b):
    raise ValueError("eq")


@pytest.mark.parametrize("typed", [False, True])
@pytest.mark.parametrize("maxsize", [4, None])
def test_an_eq_that_raises_propagates_as_through_functools(maxsize, typed, equal_action):
    outcomes = []
    for decorator in (lru_cache, functools.lru_cache):
        f = decorator(maxsize=maxsize, typed=typed)(lambda a, b, *, c=0: (a.tag, b, c))
        f(Equal(1), 2, c=3)
        equal_action(raise_value_error)
        with pytest.raises(ValueError, match="eq"):
            f(Equal(1), 2, c=3)
        equal_action(None)
        outcomes.append((f(Equal(1), 2, c=3), f(Equal(2), 2, c=3), f.cache_info()))
    assert outcomes[0] == outcomes[1]


def test_an_eq_that_clears_the_cache_makes_the_lookup_start_again(equal_action):
    def outcome(decorator):
        calls = []
        f = decorator(maxsize=4)(lambda a, b: calls.append((a.tag, b)) or len(calls))
        f(Equal(1), "x")
        equal_action(lambda a, b: (equal_action(None), f.cache_clear()))
        return f(Equal(1), "x"), f(Equal(1), "x"), calls, f.cache_info()

    assert outcome(lru_cache) == outcome(functools.lru_cache)


def test_an_eq_that_keeps_changing_the_cache_ends_the_lookup(equal_action):
    f = lru_cache(maxsize=64)(lambda a, b: a.tag)
    f(Equal(1), 0)
    inserted = iter(range(10**6))
    equal_action(lambda a, b: f.cache.set(next(inserted), None))
    with pytest.raises(RuntimeError, match="mutated during a key comparison"):
        f(Equal(1), 0)
    equal_action(None)
    assert f(Equal(1), 0) == 1 and f(Equal(2), 0) == 2


class LikeTheKey:
    """Not a tuple, but equal to one and hashing as it does: found by a lookup
    of that tuple, as the stored key's __eq__ says."""

    def __init__(self, key):
        self.key = key

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        return other == self.key


def test_a_stored_key_of_another_kind_is_compared_with_the_tuple():
    f = lru_cache(maxsize=4)(lambda a, b: "called")
    f.cache[LikeTheKey((1, "b"))] = "stored"
    f.cache[(1, "b", 3)] = "longer"  # a tuple of another size under another hash: never compared
    assert f(1, "b") == "stored" and f(1, "c") == "called"
    assert f.cache_info()[:2] == (1, 1)
    a, b = object(), object()
    f.cache[LikeTheKey((a, b))] = "objects"
    before = sys.getrefcount(a), sys.getrefcount(b)
    for _ in range(50):
        assert f(a, b) == "objects"
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before


@pytest.mark.parametrize("args, kwargs", [((1, [2]), {}), (([1], 2), {}), ((1,), {"x": {}}), ((1, 2, {3}), {"y": 1})])
@pytest.mark.parametrize("typed", [False, True])
def test_unhashable_arguments_raise_as_through_functools(args, kwargs, typed):
    errors = []
    for decorator in (lru_cache, functools.lru_cache):
        f = decorator(maxsize=4, typed=typed)(lambda *a, **k: None)
        with pytest.raises(TypeError) as excinfo:
            f(*args, **kwargs)
        errors.append(str(excinfo.value))
        assert f.cache_info() == functools._CacheInfo(0, 0, 4, 0)
    assert errors[0] == errors[1]


def test_typed_keys_tell_equal_arguments_of_other_types_apart():
    calls = []
    f = lru_cache(maxsize=8, typed=True)(lambda *a, **k: calls.append(a) or len(calls))
    assert [f(1, 2), f(1.0, 2), f(True, 2), f(1, 2), f(1, 2, k=1), f(1, 2, k=1.0), f(1.0, 2)] == [1, 2, 3, 1, 4, 5, 2]
    g = lru_cache(maxsize=8)(lambda *a, **k: object())
    assert g(1, 2) is g(1.0, 2) is g(True, 2) and g(1, k=1) is g(1.0, k=True)


def test_keyword_order_makes_distinct_keys_as_in_functools():
    for decorator in (lru_cache, functools.lru_cache):
        f = decorator(maxsize=8)(lambda **k: object())
        assert f(a=1, b=2) is f(a=1, b=2) and f(a=1, b=2) is not f(b=2, a=1)
        assert f.cache_info()[:2] == (2, 2)
