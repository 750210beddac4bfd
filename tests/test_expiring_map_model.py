"""TTLCache against a plain-Python model of expiring least-recently-used
semantics, driven by a fake timer."""

from __future__ import annotations

import math
from collections import OrderedDict
from typing import Any

from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from quartz_kit import TTLCache


class Collider:
    def __init__(self, name: str) -> None:
        self.name = name

    def __hash__(self) -> int:
        return 3  # shares a probe path with the int 3

    def __repr__(self) -> str:
        return f"Collider({self.name})"


KEYS: list[Any] = [0, 1, 1.0, True, 2, 3, "a", "b", (1, 2), Collider("x"), Collider("y"), 2**64, -1]
keys = st.sampled_from(KEYS)
# Binary fractions: deadlines are exact sums, so an entry's expiry moment is
# met exactly by some advances.
lifetimes = st.sampled_from([None, 0.25, 1.0, 2.5, 4.0, math.inf])
steps = st.sampled_from([0.0, 0.25, 0.5, 1.0, 2.5, 4.0])


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0
        self.reads = 0

    def __call__(self) -> float:
        self.reads += 1
        return self.now


class Model:
    """Live entries only, least recently used first: expired entries are
    invisible, so the model drops them whenever time moves."""

    def __init__(self, capacity: int, ttl: float) -> None:
        self.capacity = capacity
        self.ttl = ttl
        self.data: OrderedDict[Any, tuple[Any, float]] = OrderedDict()
        self.hits = self.misses = 0

    def purge(self, now: float) -> None:
        for k in [k for k, (_, deadline) in self.data.items() if deadline <= now]:
            del self.data[k]

    def set(self, k: Any, v: Any, ttl: float | None, now: float) -> None:
        deadline = now + (self.ttl if ttl is None else ttl)
        if k in self.data:
            self.data[k] = (v, deadline)
            self.data.move_to_end(k)
            return
        if len(self.data) >= self.capacity:
            self.data.popitem(last=False)
        self.data[k] = (v, deadline)

    def get(self, k: Any, default: Any, count: bool = True) -> Any:
        if k in self.data:
            self.data.move_to_end(k)
            self.hits += count
            return self.data[k][0]
        self.misses += count
        return default


class TTLMachine(RuleBasedStateMachine):
    @initialize(capacity=st.integers(1, 4), ttl=st.sampled_from([0.5, 1.0, 2.5]), thread_safe=st.booleans())
    def create(self, capacity: int, ttl: float, thread_safe: bool) -> None:
        self.clock = Clock()
        self.cache = TTLCache(capacity, ttl, thread_safe=thread_safe, timer=self.clock)
        self.model = Model(capacity, ttl)

    def same_lifetime_reads(self, op: Any) -> Any:
        """Runs op, checking that it read the timer once."""
        before = self.clock.reads
        result = op()
        assert self.clock.reads == before + 1
        return result

    @rule(step=steps)
    def advance(self, step: float) -> None:
        self.clock.now += step
        self.model.purge(self.clock.now)

    @rule(k=keys, ttl=lifetimes, use_subscript=st.booleans())
    def set(self, k: Any, ttl: float | None, use_subscript: bool) -> None:
        v = object()
        if use_subscript and ttl is None:
            self.same_lifetime_reads(lambda: self.cache.__setitem__(k, v))
        else:
            assert self.same_lifetime_reads(lambda: self.cache.set(k, v, ttl=ttl)) is None
        self.model.set(k, v, ttl, self.clock.now)

    @rule(k=keys, with_default=st.booleans())
    def get(self, k: Any, with_default: bool) -> None:
        default = object()
        got = self.same_lifetime_reads(lambda: self.cache.get(k, default) if with_default else self.cache.get(k))
        assert got is self.model.get(k, default if with_default else None)

    @rule(k=keys)
    def getitem(self, k: Any) -> None:
        missing = object()
        expected = self.model.get(k, missing)
        try:
            got = self.cache[k]
        except KeyError as exc:
            assert expected is missing and exc.args == (k,)
        else:
            assert got is expected

    @rule(k=keys)
    def peek(self, k: Any) -> None:
        default = object()
        entry = self.model.data.get(k)
        assert self.same_lifetime_reads(lambda: self.cache.peek(k, default)) is (entry[0] if entry else default)

    @rule(k=keys, via_in=st.booleans())
    def has(self, k: Any, via_in: bool) -> None:
        present = (k in self.cache) if via_in else self.cache.has(k)
        assert present is (k in self.model.data)

    @rule(k=keys)
    def pop(self, k: Any) -> None:
        default = object()
        entry = self.model.data.pop(k, None)
        assert self.cache.pop(k, default) is (entry[0] if entry else default)

    @rule(k=keys, subscript=st.booleans())
    def delete(self, k: Any, subscript: bool) -> None:
        present = self.model.data.pop(k, None) is not None
        if not subscript:
            assert self.cache.delete(k) is None
            return
        try:
            del self.cache[k]
        except KeyError:
            assert not present
        else:
            assert present

    @rule()
    def popitem(self) -> None:
        if self.model.data:
            k, (v, _) = self.model.data.popitem(last=False)
            got_k, got_v = self.cache.popitem()
            assert got_k is k and got_v is v
        else:
            try:
                self.cache.popitem()
            except KeyError:
                pass
            else:
                raise AssertionError("popitem found an entry")

    @rule(k=keys)
    def setdefault(self, k: Any) -> None:
        v = object()
        expected = self.model.get(k, v)
        if expected is v:
            self.model.set(k, v, None, self.clock.now)
        assert self.same_lifetime_reads(lambda: self.cache.setdefault(k, v)) is expected

    @rule(pairs=st.lists(keys, max_size=4), as_mapping=st.booleans())
    def update(self, pairs: list[Any], as_mapping: bool) -> None:
        items = [(k, object()) for k in pairs]
        if as_mapping:
            items = list(dict(items).items())  # equal keys fold as a dict folds them
        self.same_lifetime_reads(lambda: self.cache.update(dict(items) if as_mapping else items))
        for k, v in items:
            self.model.set(k, v, None, self.clock.now)

    @rule()
    def expire(self) -> None:
        self.cache.expire()

    @precondition(lambda self: self.model.data)
    @rule()
    def expire_one_exactly(self) -> None:
        """Time reaches the earliest deadline exactly: that entry is expired."""
        k, (_, deadline) = min(self.model.data.items(), key=lambda item: item[1][1])
        if math.isinf(deadline):
            return
        self.clock.now = deadline
        self.model.purge(deadline)
        assert k not in self.cache

    @rule()
    def clear(self) -> None:
        self.cache.clear()
        self.model.data.clear()
        self.model.hits = self.model.misses = 0

    @rule()
    def reset_stats(self) -> None:
        self.cache.reset_stats()
        self.model.hits = self.model.misses = 0

    @invariant()
    def observables_agree(self) -> None:
        cache, data, now = self.cache, self.model.data, self.clock.now
        expected = list(data)
        assert len(cache) == cache.length() == len(data) <= cache.capacity
        got = cache.keys()
        assert len(got) == len(expected) and all(a is b for a, b in zip(got, expected))
        assert all(a is b[0] for a, b in zip(cache.values(), data.values()))
        assert all(a is b and c is d[0] for (a, c), (b, d) in zip(cache.items(), data.items()))
        assert all(a is b for a, b in zip(cache, expected))
        assert all(a is b for a, b in zip(reversed(cache), reversed(expected)))
        assert [(k, left) for k, _, left in cache.__getstate__()] == [(k, d - now) for k, (_, d) in data.items()]
        assert cache.head is (expected[0] if data else None)
        assert cache.tail is (expected[-1] if data else None)
        assert (cache.hits, cache.misses) == (self.model.hits, self.model.misses)


TestTTLModel = TTLMachine.TestCase


# Ints beside KEYS, enough of them to fill caches past the pool's first chunk.
starts = st.integers(-50, 2000)
counts = st.integers(1, 800)


class LargeTTLMachine(TTLMachine):
    """The same model with capacities past the pool's first chunk (256 nodes),
    filled, evicted and emptied a run of int keys at a time."""

    @initialize(
        capacity=st.sampled_from([257, 300, 700]), ttl=st.sampled_from([0.5, 1.0, 2.5]), thread_safe=st.booleans()
    )
    def create(self, capacity: int, ttl: float, thread_safe: bool) -> None:
        self.clock = Clock()
        self.cache = TTLCache(capacity, ttl, thread_safe=thread_safe, timer=self.clock)
        self.model = Model(capacity, ttl)

    @rule(start=starts, count=counts, ttl=lifetimes)
    def set_run(self, start: int, count: int, ttl: float | None) -> None:
        for k in range(start, start + count):
            v = object()
            self.cache.set(k, v, ttl=ttl)
            self.model.set(k, v, ttl, self.clock.now)

    @rule(start=starts, count=counts)
    def get_run(self, start: int, count: int) -> None:
        default = object()
        for k in range(start, start + count):
            assert self.cache.get(k, default) is self.model.get(k, default)

    @rule(start=starts, count=counts, step=st.integers(1, 5))
    def pop_run(self, start: int, count: int, step: int) -> None:
        default = object()
        for k in range(start, start + count, step):
            entry = self.model.data.pop(k, None)
            assert self.cache.pop(k, default) is (entry[0] if entry else default)


TestLargeTTLModel = LargeTTLMachine.TestCase
TestLargeTTLModel.settings = settings(stateful_step_count=30)
