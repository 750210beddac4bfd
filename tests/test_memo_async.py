"""lru_cache on coroutine functions: the awaited result is stored, and
concurrent calls with one key share one call of the function."""

import asyncio
import functools
import gc
import inspect
import threading
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quartz_kit.memo import lru_cache


def run(coro, timeout=10):
    """Runs a test body; a lost wake-up fails it instead of hanging."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Recorder:
    """An async function whose calls are recorded and can be held at a gate
    (an event per key), so that tests decide when a call ends."""

    def __init__(self):
        self.calls = []
        self.gates = {}

    def gate(self, key):
        return self.gates.setdefault(key, asyncio.Event())

    async def __call__(self, key, fail=None):
        self.calls.append(key)
        if key in self.gates:
            await self.gates[key].wait()
        else:
            await asyncio.sleep(0)
        if fail is not None:
            raise fail
        return [key, len(self.calls)]  # a new object per call


def cached(maxsize=8, **kw):
    rec = Recorder()

    async def target(key, fail=None):
        return await rec(key, fail)

    return lru_cache(maxsize=maxsize, **kw)(target), rec


# ---------------------------------------------------------------------------
# Hits and the awaitable they return
# ---------------------------------------------------------------------------


@settings(max_examples=60, deadline=None)
@given(
    maxsize=st.sampled_from([None, 1, 2, 3, 128, 0]),
    typed=st.booleans(),
    keys=st.lists(st.sampled_from([1, 1.0, 2, "a", (1, 2), None]), max_size=25),
)
def test_awaited_one_at_a_time_like_functools_on_the_sync_function(maxsize, typed, keys):
    sync_calls = []

    @functools.lru_cache(maxsize=maxsize, typed=typed)
    def model(key):
        sync_calls.append(key)
        return [key, len(sync_calls)]

    f, rec = cached(maxsize, typed=typed)

    async def body():
        for key in keys:
            assert await f(key) == model(key)
            assert f.cache_info() == model.cache_info()

    run(body())
    assert rec.calls == sync_calls


def test_a_hit_is_a_coroutine_of_the_stored_object_for_tasks_and_gather():
    f, rec = cached()

    async def body():
        first = await f("k")
        hit = f("k")
        assert inspect.iscoroutine(hit) and asyncio.iscoroutine(hit)
        assert await hit is first
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await hit  # as any coroutine (functools' wrapper stores this one)
        assert await asyncio.create_task(f("k")) is first
        assert await asyncio.ensure_future(f("k")) is first
        assert await asyncio.gather(f("k"), f("k")) == [first, first]
        assert await asyncio.wait_for(f("k"), 1) is first
        return first

    first = run(body())
    assert rec.calls == ["k"] and f.cache_info().hits == 6
    assert f.cache.get("k") is first  # the result itself is stored, not a coroutine


def test_marked_as_a_coroutine_function_bound_or_not():
    class Service:
        @lru_cache(maxsize=4)
        async def get(self, key):
            return (id(self), key)

    s = Service()
    assert inspect.iscoroutinefunction(Service.get) and inspect.iscoroutinefunction(s.get)
    assert run(s.get(1)) == (id(s), 1)
    assert not inspect.iscoroutinefunction(lru_cache(len))

    # Recognised as inspect does: a partial of an async function, a marked
    # plain function, a wrapper of a wrapper.
    async def base(x):
        return x

    def plain(x):
        return base(x)

    for coroutine_function in (
        functools.partial(base),
        inspect.markcoroutinefunction(plain),
        lru_cache(lru_cache(base)),
    ):
        f = lru_cache(coroutine_function)
        assert run(f(3)) == 3 and run(f(3)) == 3 and f.cache_info().hits == 1


def test_maxsize_zero_stores_nothing_and_shares_nothing():
    f, rec = cached(maxsize=0)

    async def body():
        assert [r[0] for r in await asyncio.gather(f(1), f(1))] == [1, 1]
        await f(1)

    run(body())
    assert rec.calls == [1, 1, 1] and f.cache_info().misses == 3
    assert inspect.iscoroutinefunction(f) and inspect.iscoroutinefunction(lru_cache(4)(f))


# ---------------------------------------------------------------------------
# Concurrent calls with one key
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("maxsize", [None, 8])
def test_concurrent_calls_share_one_call(maxsize):
    f, rec = cached(maxsize)

    async def body():
        rec.gate("k")
        rec.gate("other")
        tasks = [asyncio.create_task(f("k")) for _ in range(5)]
        other = asyncio.create_task(f("other"))
        await asyncio.sleep(0.01)
        assert rec.calls == ["k", "other"]  # one call per key, both in flight together
        rec.gate("k").set()
        results = await asyncio.gather(*tasks)
        assert all(r is results[0] for r in results)
        assert f.cache_info().hits == 4 and f.cache_info().misses == 2
        rec.gate("other").set()
        await other

    run(body())


def test_an_exception_reaches_every_waiter_and_is_not_stored():
    f, rec = cached()
    error = ValueError("once")

    async def body():
        rec.gate("k")
        tasks = [asyncio.create_task(f("k", fail=error)) for _ in range(4)]
        await asyncio.sleep(0.01)
        rec.gate("k").set()
        outcomes = await asyncio.gather(*tasks, return_exceptions=True)
        assert all(o is error for o in outcomes)
        assert await f("k") == ["k", 2]  # called again, then stored
        assert await f("k") == ["k", 2]

    run(body())
    assert rec.calls == ["k", "k"]


def test_a_cancelled_first_caller_passes_the_call_to_the_next_waiter():
    f, rec = cached()

    async def body():
        rec.gate("k")
        first = asyncio.create_task(f("k"))
        await asyncio.sleep(0.01)
        waiters = [asyncio.create_task(f("k")) for _ in range(3)]
        await asyncio.sleep(0.01)
        first.cancel()
        await asyncio.sleep(0.01)
        assert rec.calls == ["k", "k"]  # the next waiter called, the others wait for it
        rec.gate("k").set()
        results = await asyncio.gather(*waiters)
        assert all(r is results[0] for r in results) and results[0] == ["k", 2]
        with pytest.raises(asyncio.CancelledError):
            await first

    run(body())


def test_a_cancelled_waiter_leaves_the_others_their_result():
    f, rec = cached()

    async def body():
        rec.gate("k")
        first = asyncio.create_task(f("k"))
        await asyncio.sleep(0.01)
        waiter, other = asyncio.create_task(f("k")), asyncio.create_task(f("k"))
        await asyncio.sleep(0.01)
        waiter.cancel()
        await asyncio.sleep(0.01)
        rec.gate("k").set()
        assert await first is await other
        assert waiter.cancelled()

    run(body())
    assert rec.calls == ["k"]


@pytest.mark.parametrize("how", ["cancel all", "close unawaited", "close started"])
def test_abandoned_calls_leave_no_flight_behind(how):
    f, rec = cached()

    async def body():
        rec.gate("k")
        if how == "cancel all":
            tasks = [asyncio.create_task(f("k")) for _ in range(3)]
            await asyncio.sleep(0.01)
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        elif how == "close unawaited":
            f("k").close()
        else:
            coro = f("k")
            coro.send(None)  # started: the flight is entered, the call waits at its gate
            coro.close()
        rec.gates.pop("k")
        return await f("k")  # a flight left behind would make this wait forever

    assert run(body(), timeout=5)[0] == "k"


def test_the_same_key_awaited_inside_its_own_call_calls_again():
    calls = []

    @lru_cache
    async def f(n):
        calls.append(n)
        return await f(n) if len(calls) < 3 else len(calls)

    assert run(f(1)) == 3 and calls == [1, 1, 1]


def test_tasks_of_two_loops_share_one_call():
    calls = []
    started, release = threading.Event(), threading.Event()

    @lru_cache
    async def f(key):
        calls.append(key)
        started.set()
        while not release.is_set():
            await asyncio.sleep(0.001)
        return [key]

    results = []

    def in_thread():
        results.append(run(f("k")))

    leader = threading.Thread(target=in_thread)
    leader.start()
    started.wait(5)

    async def joiner():
        task = asyncio.create_task(f("k"))
        await asyncio.sleep(0.02)
        release.set()
        return await task

    results.append(run(joiner()))
    leader.join(5)
    assert calls == ["k"] and results[0] is results[1]


# ---------------------------------------------------------------------------
# References
# ---------------------------------------------------------------------------


class Token:
    pass


@pytest.mark.filterwarnings("ignore:coroutine 'hit' was never awaited:RuntimeWarning")
def test_results_and_coroutines_are_released():
    @lru_cache(maxsize=2)
    async def f(key):
        return Token()

    async def body():
        token = await f(1)
        token.loop_back = f(1)  # a cycle through a stored result's coroutine, never awaited
        return weakref.ref(token)

    ref = run(body())
    f.cache_clear()
    gc.collect()
    assert ref() is None


def test_a_wrapper_referred_to_by_its_result_is_collected():
    def make():
        @lru_cache
        async def f(x):
            return [f, x]

        run(f(1))
        return weakref.ref(f)

    ref = make()
    gc.collect()
    assert ref() is None
