"""lru_cache(ttl=...): results that expire, kept in a TTLCache.

Expiry is driven by a fake clock handed to the wrapper's TTLCache (its
`timer=`, given by re-initialising the store), so that no test depends on
how fast the machine runs; the few tests on the real clock only assert what
a slow machine cannot change."""

import asyncio
import functools
import gc
import math
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from collections import OrderedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quartz_kit import LRUCache, TTLCache
from quartz_kit.memo import lru_cache

MAX_CAPACITY = 2**28


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def on_clock(f, clock, thread_safe=False):
    """Gives f's store the fake clock; the store keeps its capacity and ttl."""
    f.cache.__init__(f.cache.capacity, f.cache.ttl, thread_safe=thread_safe, timer=clock)
    return f


class Token:
    pass


# ---------------------------------------------------------------------------
# Parameters and the store
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "maxsize, capacity",
    [(1, 1), (128, 128), (MAX_CAPACITY, MAX_CAPACITY), (None, MAX_CAPACITY), (2**40, MAX_CAPACITY)],
)
def test_a_ttl_keeps_results_in_a_ttl_cache(maxsize, capacity):
    f = lru_cache(maxsize, ttl=2.5)(lambda x: [x])
    assert type(f.cache) is TTLCache
    assert (f.cache.capacity, f.cache.ttl) == (capacity, 2.5)
    assert f.cache_parameters() == {"maxsize": maxsize, "typed": False, "ttl": 2.5}
    assert f(1) is f(1)
    assert f.cache_info() == functools._CacheInfo(1, 1, maxsize, 1)


def test_maxsize_zero_with_a_ttl_stores_nothing():
    f = lru_cache(0, ttl=5)(lambda x: [x])
    assert f.cache is None and f(1) is not f(1)
    assert f.cache_info() == functools._CacheInfo(0, 2, 0, 0)
    assert f.cache_parameters() == {"maxsize": 0, "typed": False, "ttl": 5}


@pytest.mark.parametrize("ttl", [None, math.inf, 1e9])
def test_without_expiry_the_parameters_are_functools_own_plus_the_ttl(ttl):
    f = lru_cache(16, True, ttl=ttl)(len)
    expected = functools.lru_cache(16, True)(len).cache_parameters()
    if ttl is not None:
        expected["ttl"] = ttl
    assert f.cache_parameters() == expected
    assert type(f.cache) is (LRUCache if ttl is None else TTLCache)


@pytest.mark.parametrize("ttl", [0, -1, -0.0, math.nan, -math.inf, "5", [], 10**400])
def test_a_bad_ttl_is_refused_as_ttl_cache_refuses_it(ttl):
    with pytest.raises(Exception) as ours:  # noqa: PT011 - compared with TTLCache's below
        lru_cache(ttl=ttl)
    with pytest.raises(Exception) as theirs:  # noqa: PT011
        TTLCache(1, ttl)
    assert type(ours.value) is type(theirs.value) and str(ours.value) == str(theirs.value)
    # Refused in every form, before anything is decorated.
    with pytest.raises(type(theirs.value)):
        lru_cache(len, ttl=ttl)


@pytest.mark.parametrize("ttl", [True, 3, 0.25, math.inf])
def test_a_ttl_is_any_positive_real(ttl):
    f = lru_cache(ttl=ttl)(lambda x: [x])
    assert f.cache.ttl == float(ttl) and f.cache_parameters()["ttl"] is ttl
    assert f(1) is f(1)


# ---------------------------------------------------------------------------
# Against functools when nothing expires
# ---------------------------------------------------------------------------

ARG = st.sampled_from([1, 1.0, True, 2, 300, "a", "b", "boom", (1, "a"), None])
CALL = st.tuples(
    st.lists(ARG, max_size=3),
    st.lists(st.tuples(st.sampled_from(["x", "y"]), ARG), max_size=2, unique_by=lambda kv: kv[0]),
)


def twin(decorator, maxsize, typed):
    calls = []

    def target(*args, **kwargs):
        calls.append((args, kwargs))
        if "boom" in args:
            raise ValueError(len(calls))
        return [len(calls), args, kwargs]

    return decorator(maxsize=maxsize, typed=typed)(target), calls


@settings(max_examples=200)
@given(
    maxsize=st.sampled_from([None, 0, 1, 2, 3, 128]),
    typed=st.booleans(),
    thread_safe=st.booleans(),
    ttl=st.sampled_from([math.inf, 1e9]),
    steps=st.lists(st.one_of(CALL, st.just("clear")), max_size=40),
)
def test_an_unreached_lifetime_changes_nothing_from_functools(maxsize, typed, thread_safe, ttl, steps):
    ours, our_calls = twin(functools.partial(lru_cache, ttl=ttl, thread_safe=thread_safe), maxsize, typed)
    theirs, their_calls = twin(functools.lru_cache, maxsize, typed)
    for step in steps:
        if step == "clear":
            ours.cache_clear()
            theirs.cache_clear()
            continue
        args, kwargs = step
        outcomes = []
        for f in (ours, theirs):
            try:
                outcomes.append(("ok", f(*args, **dict(kwargs))))
            except ValueError as exc:
                outcomes.append(("raised", exc.args))
        assert outcomes[0] == outcomes[1]
        assert our_calls == their_calls
        assert ours.cache_info() == theirs.cache_info()


# ---------------------------------------------------------------------------
# Expiry, against a model on a fake clock
# ---------------------------------------------------------------------------


class Model:
    """The live results, least recent first, each with its deadline. A live
    result is evicted only when the live ones fill the cache: an expired one
    still stored always goes first."""

    def __init__(self, capacity, ttl):
        self.capacity, self.ttl = capacity, ttl
        self.live = OrderedDict()  # key -> (result, deadline)
        self.hits = self.misses = 0

    def drop_expired(self, now):
        for key in [k for k, (_, d) in self.live.items() if not d > now]:
            del self.live[key]

    def call(self, key, now, make):
        self.drop_expired(now)
        if key in self.live:
            self.hits += 1
            self.live.move_to_end(key)
            return self.live[key][0]
        self.misses += 1
        result = make()
        if len(self.live) >= self.capacity:
            self.live.popitem(last=False)
        self.live[key] = (result, now + self.ttl)
        return result


@settings(max_examples=200)
@given(
    maxsize=st.sampled_from([1, 2, 3, 5, None]),
    ttl=st.sampled_from([1.0, 2.5, 0.1]),
    thread_safe=st.booleans(),
    steps=st.lists(
        st.one_of(
            st.tuples(st.just("call"), st.sampled_from(range(6))),
            st.tuples(st.just("advance"), st.sampled_from([0.05, 0.1, 0.5, 1.0, 2.5])),
            st.tuples(st.just("clear"), st.none()),
            st.tuples(st.just("expire"), st.none()),
        ),
        max_size=50,
    ),
)
def test_expiry_and_eviction_follow_the_model(maxsize, ttl, thread_safe, steps):
    clock = Clock()
    calls = []

    def target(key):
        calls.append(key)
        return [key, len(calls)]

    f = on_clock(lru_cache(maxsize, ttl=ttl, thread_safe=thread_safe)(target), clock, thread_safe)
    model = Model(maxsize or math.inf, ttl)
    model_calls = []
    for op, arg in steps:
        if op == "call":
            expected = model.call(arg, clock.now, lambda key=arg: model_calls.append(key) or [key, len(model_calls)])
            assert f(arg) == expected
            assert calls == model_calls
        elif op == "advance":
            clock.now += arg
        elif op == "clear":
            f.cache_clear()
            model.live.clear()
            model.hits = model.misses = 0
        else:
            f.cache.expire()
        model.drop_expired(clock.now)
        assert f.cache_info() == (model.hits, model.misses, maxsize, len(model.live))
        assert f.cache.keys() == list(model.live)


def test_an_expired_result_found_is_a_miss_and_is_called_again():
    clock = Clock()
    f = on_clock(lru_cache(4, ttl=10)(lambda x: [x]), clock)
    first = f(1)
    clock.now = 9.99
    assert f(1) is first
    clock.now = 10.0  # the deadline itself is past
    second = f(1)
    assert second is not first and second == [1]
    assert f.cache_info() == (1, 2, 4, 1)
    clock.now = 19.99  # the new result's lifetime counts from its own call
    assert f(1) is second


def test_results_are_released_when_they_expire():
    clock = Clock()
    f = on_clock(lru_cache(8, ttl=1)(lambda i: Token()), clock)
    found, dropped = weakref.ref(f(0)), weakref.ref(f(1))
    clock.now = 1.0
    f(0)  # an expired result met by a call goes at once
    assert found() is None and dropped() is not None
    f.cache.expire()
    assert dropped() is None


def test_a_failing_clock_fails_the_call_and_leaves_the_wrapper_working():
    clock = Clock()
    f = on_clock(lru_cache(4, ttl=10)(lambda x: [x]), clock)
    kept = f(1)

    def broken():
        raise KeyError("clock")

    f.cache.__init__(4, 10, timer=broken)
    for _ in range(3):
        with pytest.raises(KeyError, match="clock"):
            f(1)
        with pytest.raises(KeyError, match="clock"):
            f(1, 2)  # a key tuple, parked for the next call after the error
    on_clock(f, clock)
    assert f(1) is not kept  # the re-initialised store is empty
    assert f(1) is f(1)


@pytest.mark.parametrize("maxsize", [None, 2])
def test_hits_and_misses_hold_no_extra_reference(maxsize):
    clock = Clock()
    f = on_clock(lru_cache(maxsize, ttl=1)(lambda *a: Token()), clock)
    kept = f(1, 2)
    before = sys.getrefcount(f), sys.getrefcount(kept)
    for _ in range(5):
        f(1, 2)
    assert (sys.getrefcount(f), sys.getrefcount(kept)) == before
    clock.now = 1.0
    f(1, 2)  # expired: replaced, and the old result released by the cache
    assert sys.getrefcount(kept) == before[1] - 1


@pytest.mark.parametrize("maxsize", [None, 16])
def test_cycles_through_a_wrapper_with_a_ttl_are_collected(maxsize):
    if not TTLCache.__flags__ & (1 << 14):  # Py_TPFLAGS_HAVE_GC
        pytest.skip("TTLCache does not take part in garbage collection in this build")

    def make():
        @lru_cache(maxsize, ttl=60)
        def f(x):
            return [f, x]  # a result refers to the wrapper, which holds the cache

        f(1)
        return weakref.ref(f)

    ref = make()
    gc.collect()
    assert ref() is None


def test_python_code_in_the_clock_may_clear_or_call_the_wrapper():
    # The store reads the clock (here Python code) inside each lookup and
    # store of a call: what that code does to the wrapper must leave it
    # consistent. Run apart, as a fault would crash the interpreter.
    script = textwrap.dedent(
        """
        import gc
        from quartz_kit.memo import lru_cache

        reads = 0

        def clock():
            global reads
            reads += 1
            if reads % 3 == 0:
                f.cache_clear()
            elif reads % 5 == 0 and reads < 10_000:
                f(reads % 4, "inner")
            elif reads % 7 == 0:
                gc.collect()
            return reads * 0.25

        for thread_safe in (False, True):
            f = lru_cache(3, ttl=1, thread_safe=thread_safe)(lambda *a: [a])
            f.cache.__init__(3, 1, thread_safe=thread_safe, timer=clock)
            for i in range(300):
                assert f(i % 5, "x") == [(i % 5, "x")]
                f.cache_info()
            info = f.cache_info()
            assert info.currsize <= 3
        print("ok")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


# ---------------------------------------------------------------------------
# Coroutine functions and threads
# ---------------------------------------------------------------------------


def test_a_coroutine_function_result_expires():
    clock = Clock()
    calls = []

    @lru_cache(maxsize=4, ttl=5)
    async def fetch(key):
        calls.append(key)
        await asyncio.sleep(0)
        return [key, len(calls)]

    on_clock(fetch, clock)

    async def body():
        first = await asyncio.gather(*(fetch("k") for _ in range(4)))
        assert calls == ["k"] and all(r is first[0] for r in first)
        assert await fetch("k") is first[0]
        clock.now = 5.0
        again = await asyncio.gather(fetch("k"), fetch("k"))
        assert calls == ["k", "k"] and again[0] is again[1] is not first[0]
        assert fetch.cache_info() == (5, 2, 4, 1)

    asyncio.run(asyncio.wait_for(body(), 10))


def test_threads_share_one_call_again_after_expiry():
    clock = Clock()
    calls = []
    started, release = threading.Event(), threading.Event()

    def slow(key):
        calls.append(key)
        started.set()
        assert release.wait(10)
        return [key, len(calls)]

    f = on_clock(lru_cache(4, ttl=5, thread_safe=True)(slow), clock, thread_safe=True)
    release.set()
    first = f("k")
    clock.now = 5.0
    release.clear()
    started.clear()
    outcomes = []
    threads = [threading.Thread(target=lambda: outcomes.append(f("k"))) for _ in range(4)]
    for t in threads:
        t.start()
    assert started.wait(10)
    for _ in range(2000):  # until the three other threads wait for the call in flight
        if f.cache_info().hits == 3:
            break
        time.sleep(0.005)
    release.set()
    for t in threads:
        t.join(10)
    assert calls == ["k", "k"]
    assert len(outcomes) == 4 and all(r is outcomes[0] is not first for r in outcomes)


# ---------------------------------------------------------------------------
# The real clock (only what a slow machine cannot change)
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("thread_safe", [False, True])
def test_on_the_real_clock_a_result_is_called_again_once_its_lifetime_passed(thread_safe):
    calls = []
    f = lru_cache(ttl=0.05, thread_safe=thread_safe)(lambda x: calls.append(x) or [x, len(calls)])
    first = f(1)
    time.sleep(0.15)
    assert f(1) is not first and calls == [1, 1]
    assert f.cache_info().misses == 2


def test_on_the_real_clock_a_coroutine_result_is_awaited_again_once_its_lifetime_passed():
    calls = []

    @lru_cache(ttl=0.05)
    async def fetch(key):
        calls.append(key)
        return [key]

    async def body():
        first = await fetch("a")
        await asyncio.sleep(0.15)
        assert await fetch("a") is not first

    asyncio.run(body())
    assert calls == ["a", "a"]
