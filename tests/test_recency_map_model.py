"""LRUCache against a plain-Python model of least-recently-used semantics."""

from __future__ import annotations

import functools
import sys
from collections import OrderedDict
from types import MappingProxyType
from typing import Any

from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule
from test_recency_map import home_slot

from quartz_kit.recency_map import LRUCache


class Collider:
    def __init__(self, name: str) -> None:
        self.name = name

    def __hash__(self) -> int:
        return 3  # the same as hash(3): shares a probe path with the int 3

    def __repr__(self) -> str:
        return f"Collider({self.name})"


# Equal keys of different types (1, 1.0, True), colliding ones, and keys that
# spread over the table; always the same objects, so identity is checkable.
KEYS: list[Any] = [0, 1, 1.0, True, 2, 3, 3.0, "a", "b", (1, 2), Collider("x"), Collider("y"), 2**64, -1, -2]
keys = st.sampled_from(KEYS)


class Model:
    """The cache's semantics, over an OrderedDict (least recent first), with
    the lookup counters of get and []."""

    def __init__(self, capacity: int) -> None:
        self.capacity = capacity
        self.data: OrderedDict[Any, Any] = OrderedDict()
        self.hits = self.misses = 0

    def set(self, k: Any, v: Any) -> None:
        if k in self.data:
            self.data[k] = v
            self.data.move_to_end(k)
            return
        if len(self.data) >= self.capacity:
            self.data.popitem(last=False)
        self.data[k] = v

    def get(self, k: Any, default: Any) -> Any:
        if k in self.data:
            self.hits += 1
            self.data.move_to_end(k)
            return self.data[k]
        self.misses += 1
        return default

    def setdefault(self, k: Any, default: Any) -> Any:
        if k in self.data:
            self.data.move_to_end(k)
            return self.data[k]
        self.set(k, default)
        return default

    def clear(self) -> None:
        self.data.clear()
        self.hits = self.misses = 0

    def popitem(self) -> tuple[Any, Any]:
        return self.data.popitem(last=False)


class LRUMachine(RuleBasedStateMachine):
    @initialize(capacity=st.integers(1, 4), thread_safe=st.booleans())
    def create(self, capacity: int, thread_safe: bool) -> None:
        self.cache = LRUCache(capacity, thread_safe)
        self.model = Model(capacity)
        self.thread_safe = thread_safe
        self.counter = 0

    def fresh_value(self) -> object:
        self.counter += 1
        return object()

    @rule(k=keys, use_subscript=st.booleans())
    def set(self, k: Any, use_subscript: bool) -> None:
        v = self.fresh_value()
        if use_subscript:
            self.cache[k] = v
        else:
            assert self.cache.set(k, v) is None
        self.model.set(k, v)

    @rule(k=keys, with_default=st.booleans())
    def get(self, k: Any, with_default: bool) -> None:
        default = object()
        got = self.cache.get(k, default) if with_default else self.cache.get(k)
        assert got is self.model.get(k, default if with_default else None)

    @rule(k=keys)
    def getitem(self, k: Any) -> None:
        if k in self.model.data:
            assert self.cache[k] is self.model.get(k, None)
        else:
            self.model.get(k, None)
            try:
                self.cache[k]
            except KeyError as exc:
                assert exc.args == (k,)
            else:
                raise AssertionError("missing key found")

    @rule(k=keys, with_default=st.booleans())
    def setdefault(self, k: Any, with_default: bool) -> None:
        default = self.fresh_value() if with_default else None
        got = self.cache.setdefault(k, default) if with_default else self.cache.setdefault(k)
        assert got is self.model.setdefault(k, default)

    @rule(
        entries=st.lists(st.tuples(keys, st.booleans()), max_size=6),
        form=st.sampled_from(["dict", "pairs", "generator", "mapping", "keywords"]),
    )
    def update(self, entries: list[tuple[Any, bool]], form: str) -> None:
        """update sets the entries in order, each as set does (a dict's
        later duplicates win where the dict keeps the first position)."""
        pairs = [(k, self.fresh_value()) for k, _ in entries]
        if form == "keywords":
            pairs = [(str(k), v) for k, v in pairs]
            self.cache.update(**dict(pairs))
            pairs = list(dict(pairs).items())
        elif form in ("dict", "mapping"):
            d = dict(pairs)
            self.cache.update(d if form == "dict" else MappingProxyType(d))
            pairs = list(d.items())
        else:
            self.cache.update(pairs if form == "pairs" else (p for p in pairs))
        for k, v in pairs:
            self.model.set(k, v)

    @rule()
    def reset_stats(self) -> None:
        assert self.cache.reset_stats() is None
        self.model.hits = self.model.misses = 0

    @rule(k=keys, via_in=st.booleans())
    def has(self, k: Any, via_in: bool) -> None:
        present = (k in self.cache) if via_in else self.cache.has(k)
        assert present is (k in self.model.data)

    @rule(k=keys)
    def pop(self, k: Any) -> None:
        default = object()
        assert self.cache.pop(k, default) is self.model.data.pop(k, default)

    @rule(k=keys)
    def delete(self, k: Any) -> None:
        assert self.cache.delete(k) is None
        self.model.data.pop(k, None)

    @rule(k=keys)
    def delitem(self, k: Any) -> None:
        present = k in self.model.data
        try:
            del self.cache[k]
        except KeyError:
            assert not present
        else:
            assert present
        self.model.data.pop(k, None)

    @rule()
    def clear(self) -> None:
        self.cache.clear()
        self.model.clear()

    @rule(k=keys, with_default=st.booleans())
    def peek(self, k: Any, with_default: bool) -> None:
        default = object()
        got = self.cache.peek(k, default) if with_default else self.cache.peek(k)
        assert got is self.model.data.get(k, default if with_default else None)

    @rule()
    def popitem(self) -> None:
        if self.model.data:
            key, value = self.cache.popitem()
            expected_key, expected_value = self.model.popitem()
            assert key is expected_key and value is expected_value
        else:
            try:
                self.cache.popitem()
            except KeyError:
                pass
            else:
                raise AssertionError("popitem of an empty cache")

    @rule(k=keys, raises=st.booleans())
    def with_block(self, k: Any, raises: bool) -> None:
        """Operations inside `with cache:` behave as outside; leaving the
        block, even by an exception, gives the lock back."""
        v = self.fresh_value()
        try:
            with self.cache as same:
                assert same is self.cache
                self.cache[k] = v
                self.model.set(k, v)
                assert self.cache.get(k) is v
                self.model.get(k, None)
                if raises:
                    raise LookupError
        except LookupError:
            assert raises
        try:
            self.cache._unlock_it()
        except RuntimeError:
            assert self.thread_safe  # nothing left to release
        else:
            assert not self.thread_safe

    @invariant()
    def observables_agree(self) -> None:
        cache, data = self.cache, self.model.data
        expected_keys = list(data)
        got_keys = cache.keys()
        # The first key object stored stays, so identity must agree too.
        assert len(got_keys) == len(expected_keys)
        assert all(a is b for a, b in zip(got_keys, expected_keys))
        assert all(a is b for a, b in zip(cache.values(), data.values()))
        assert all(a is b and c is d for (a, c), (b, d) in zip(cache.items(), data.items()))
        assert all(a is b for a, b in zip(cache, expected_keys))
        assert all(a is b for a, b in zip(reversed(cache), reversed(expected_keys)))
        assert (cache.hits, cache.misses) == (self.model.hits, self.model.misses)
        assert len(cache) == cache.length() == len(data) <= cache.capacity == self.model.capacity
        assert cache.head is (expected_keys[0] if data else None)
        assert cache.tail is (expected_keys[-1] if data else None)
        safe = ", thread_safe=True" if self.thread_safe else ""
        assert repr(cache) == f"LRUCache(capacity={self.model.capacity}, size={len(data)}{safe})"


TestLRUModel = LRUMachine.TestCase


# Keys crowded onto a few home slots (and wrapping past the end of the
# table): ints whose home slots, as the cache computes them, are the last two
# and the first two of the table; and keys of only three hashes (ints that
# differ by the modulus of int hashing) in runs long enough that removals
# leave tombstones. They stress the probing, the moving back of keys after a
# removal, the tombstones and their sweeps.
def buckets_for(capacity: int) -> int:
    buckets = 8
    while buckets < 2 * capacity:
        buckets *= 2
    return buckets


@functools.cache
def crowded_pool(buckets: int) -> list[int]:
    window = {buckets - 2, buckets - 1, 0, 1}
    pool = [k for k in range(-3000, 3000) if hash(k) != 0 and home_slot(hash(k), buckets) in window]
    return pool[:: max(1, len(pool) // 30)]


def crowded_keys(capacity: int) -> st.SearchStrategy[int]:
    return st.one_of(
        st.sampled_from(crowded_pool(buckets_for(capacity))),
        st.builds(lambda low, n: low + n * sys.hash_info.modulus, st.integers(0, 2), st.integers(0, 60)),
    )


@given(capacity=st.integers(1, 80), data=st.data())
def test_crowded_keys_against_the_model(capacity: int, data: st.DataObject) -> None:
    ops = data.draw(st.lists(st.tuples(st.sampled_from("sgdpki"), crowded_keys(capacity)), max_size=300))
    cache: LRUCache[int, int] = LRUCache(capacity)
    model = Model(capacity)
    for op, k in ops:
        if op == "s":
            cache[k] = k
            model.set(k, k)
        elif op == "g":
            assert cache.get(k) == model.get(k, None)
        elif op == "d":
            cache.delete(k)
            model.data.pop(k, None)
        elif op == "k":
            assert cache.peek(k) == model.data.get(k)
        elif op == "i":
            assert (cache.popitem() if model.data else None) == (model.popitem() if model.data else None)
        else:
            assert cache.pop(k, None) == model.data.pop(k, None)
        # Every step: an entry lost by the table could be set again later.
        assert all(cache.has(key) for key in model.data)
    assert cache.keys() == list(model.data)
    assert all(not cache.has(k) for _, k in ops if k not in model.data)


@given(capacity=st.integers(1, 80), data=st.data())
def test_crowded_removals_keep_every_other_key(capacity: int, data: st.DataObject) -> None:
    stored = data.draw(st.lists(crowded_keys(capacity), unique=True, min_size=1, max_size=80))
    cache: LRUCache[int, int] = LRUCache(capacity)
    for k in stored:
        cache[k] = -k
    live = stored[-capacity:]
    assert cache.keys() == live
    for k in data.draw(st.permutations(stored)):
        assert cache.pop(k, None) == (-k if k in live else None)
        if k in live:
            live.remove(k)
        assert all(cache.get(other) == -other for other in live)
        assert cache.keys() == live


# Keys the cache compares without calling the interpreter: exact ints, bools,
# floats (NaN, -0.0 and infinities among them), str, bytes and tuples of
# them, some nested deeper than it compares natively.
primitive_keys = st.recursive(
    st.one_of(st.integers(), st.booleans(), st.floats(), st.text(max_size=4), st.binary(max_size=4)),
    lambda inner: st.lists(inner, max_size=3).map(tuple),
    max_leaves=12,
)


def rebuilt(k: Any) -> Any:
    """An equal key made of other objects, where the interpreter makes new
    ones (a NaN is rebuilt as another NaN, which equals nothing)."""
    if isinstance(k, bool):
        return k
    if isinstance(k, int):
        return int(str(k))
    if isinstance(k, float):
        return float(repr(k))
    if isinstance(k, str):
        return "".join(list(k))
    if isinstance(k, bytes):
        return bytes(bytearray(k))
    return tuple(rebuilt(x) for x in k)


@given(stored=st.lists(primitive_keys, max_size=30), probes=st.lists(primitive_keys, max_size=10))
def test_primitive_keys_compare_as_in_a_dict(stored: list[Any], probes: list[Any]) -> None:
    cache: LRUCache[Any, int] = LRUCache(64)
    model: dict[Any, int] = {}
    for i, k in enumerate(stored):
        cache[k] = i
        model[k] = i
    assert {id(k) for k in cache.keys()} == {id(k) for k in model}  # the first of equal keys stays
    for k in stored + probes:
        for key in (k, rebuilt(k)):
            assert (key in cache, cache.get(key, -1)) == (key in model, model.get(key, -1))


# A cache of more than 2,048 entries starts with a table that is a prefix of
# its slot array and doubles it as entries come; a clear takes it back to its
# first size. Blocks of insertions cross those doublings between single
# operations, on int keys and on str keys (whose hashes scatter).
growing_ops = st.lists(
    st.tuples(st.sampled_from(["fill", "fill", "s", "g", "d", "i", "clear"]), st.integers(0, 30_000)),
    max_size=30,
)


def growth_key(n: int) -> Any:
    return n if n % 2 else f"k{n}"


@settings(max_examples=30, deadline=None)
@given(capacity=st.integers(2_049, 12_000), ops=growing_ops)
def test_growing_table_against_the_model(capacity: int, ops: list[tuple[str, int]]) -> None:
    cache: LRUCache[Any, int] = LRUCache(capacity)
    model = Model(capacity)
    for op, n in ops:
        k = growth_key(n)
        if op == "fill":
            for m in range(n, n + 1 + n % 5_000):
                cache[growth_key(m)] = m
                model.set(growth_key(m), m)
        elif op == "s":
            cache[k] = n
            model.set(k, n)
        elif op == "g":
            assert cache.get(k) == model.get(k, None)
        elif op == "d":
            assert cache.pop(k, None) == model.data.pop(k, None)
        elif op == "i":
            assert (cache.popitem() if model.data else None) == (model.popitem() if model.data else None)
        else:
            cache.clear()
            model.data.clear()
        assert len(cache) == len(model.data)
    assert cache.items() == list(model.data.items())
    # The model's keys are equal objects, not the stored ones.
    assert all(cache.peek(k) == v for k, v in model.data.items())


# Churn over tables of every size: runs of insertions that cross doublings,
# removals in strides that move entries back (and, among keys sharing one
# hash, leave tombstones past long runs), single operations and clears. After
# each block every stored key must still be found and every other probe
# missed; the debug build also checks after every change that the slots'
# side structures agree with them.
def churn_key(n: int) -> Any:
    if n % 10 == 9:
        return 7 + (n % 500) * sys.hash_info.modulus  # 50 keys sharing hash(7)
    return n if n % 2 else f"s{n}"


churn_ops = st.lists(
    st.tuples(
        st.sampled_from(["fill", "fill", "drop", "s", "d", "g", "clear"]), st.integers(0, 3_000), st.integers(1, 5)
    ),
    max_size=25,
)


@settings(max_examples=40, deadline=None)
@given(capacity=st.one_of(st.integers(1, 300), st.integers(2_049, 2_600)), ops=churn_ops)
def test_churn_keeps_every_lookup_exact(capacity: int, ops: list[tuple[str, int, int]]) -> None:
    cache: LRUCache[Any, int] = LRUCache(capacity)
    model = Model(capacity)
    probes = [churn_key(m) for m in range(0, 3_400, 3)] + [churn_key(m) for m in range(1, 3_400, 7)]
    for op, n, stride in ops:
        if op == "fill":
            for m in range(n, n + 1_200):
                cache[churn_key(m)] = m
                model.set(churn_key(m), m)
        elif op == "drop":
            for m in range(n, n + 400, stride):
                assert cache.pop(churn_key(m), None) == model.data.pop(churn_key(m), None)
        elif op == "s":
            cache[churn_key(n)] = n
            model.set(churn_key(n), n)
        elif op == "d":
            assert cache.pop(churn_key(n), None) == model.data.pop(churn_key(n), None)
        elif op == "g":
            assert cache.get(churn_key(n)) == model.get(churn_key(n), None)
        else:
            cache.clear()
            model.data.clear()
        assert [(k in cache, cache.peek(k, -1)) for k in probes] == [
            (k in model.data, model.data.get(k, -1)) for k in probes
        ]
    assert cache.items() == list(model.data.items())
