"""The thread-safe LRUCache (and TTLCache, which shares its lock): mutual
exclusion, re-entrancy and waiting.

Every wait has a timeout, so a broken lock fails these tests instead of
hanging them (a waiter that kept the interpreter lock while blocked would
still hang the process: that is what test_waiter_lets_the_holder_run checks).
"""

from __future__ import annotations

import random
import sys
import threading
from collections.abc import Callable

import pytest

from quartz_kit.expiring_map import TTLCache
from quartz_kit.recency_map import LRUCache

TIMEOUT = 30.0

# The caches that share the re-entrant lock; entries of the TTLCache never
# expire here.
MAKERS = {
    "LRUCache": lambda capacity, thread_safe=False: LRUCache(capacity, thread_safe),
    "TTLCache": lambda capacity, thread_safe=False: TTLCache(capacity, 1e9, thread_safe=thread_safe),
}


@pytest.fixture(params=sorted(MAKERS))
def make(request):
    """A constructor for each cache type that shares the lock."""
    return MAKERS[request.param]


@pytest.fixture(autouse=True)
def frequent_switches():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(previous)


def run_threads(targets: list[Callable[[], None]]) -> None:
    errors: list[BaseException] = []

    def wrap(fn: Callable[[], None]) -> Callable[[], None]:
        def run() -> None:
            try:
                fn()
            except BaseException as exc:  # reported to the test below
                errors.append(exc)

        return run

    threads = [threading.Thread(target=wrap(t), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
        assert not t.is_alive(), "thread did not finish"
    if errors:
        raise errors[0]


def test_read_modify_write_under_lock_it_loses_no_update():
    c = LRUCache(1000, True)
    c["n"] = 0
    rounds = 300

    def increment() -> None:
        for _ in range(rounds):
            c._lock_it()
            try:
                value = c["n"]
                for i in range(3):  # give other threads every chance to cut in
                    c[("noise", i)] = i
                c["n"] = value + 1
            finally:
                c._unlock_it()

    run_threads([increment] * 4)
    assert c["n"] == 4 * rounds


def test_stress_random_operations():
    c = LRUCache(16, True)

    def worker(seed: int) -> Callable[[], None]:
        def run() -> None:
            rng = random.Random(seed)
            for _ in range(3000):
                k = rng.randrange(40)
                op = rng.randrange(7)
                if op == 0:
                    c[k] = k
                elif op == 1:
                    assert c.get(k) in (None, k)
                elif op == 2:
                    assert c.pop(k, k) == k
                elif op == 3:
                    c.delete(k)
                elif op == 4:
                    keys = c.keys()
                    assert len(keys) == len(set(keys)) <= 16
                elif op == 5:
                    assert all(k == v for k, v in c.items())
                else:
                    k in c  # noqa: B015

        return run

    run_threads([worker(s) for s in range(4)])
    keys = c.keys()
    assert len(c) == len(keys) == len(set(keys)) <= 16
    assert c.values() == keys


def test_lock_it_twice_needs_two_unlocks(make):
    c = make(4, True)
    entered = threading.Event()
    c._lock_it()
    c._lock_it()

    def other() -> None:
        c["x"] = 1
        entered.set()

    t = threading.Thread(target=other, daemon=True)
    t.start()
    assert not entered.wait(0.2)
    c._unlock_it()
    assert not entered.wait(0.2)
    c._unlock_it()
    assert entered.wait(TIMEOUT)
    t.join(TIMEOUT)
    assert c["x"] == 1


def test_operations_nest_inside_a_hold(make):
    c = make(4, True)
    c._lock_it()
    c["a"] = 1
    assert c.get("a") == 1 and c.keys() == ["a"]
    c._unlock_it()
    with pytest.raises(RuntimeError, match="un-acquired"):
        c._unlock_it()


def test_unlock_by_a_thread_that_does_not_hold_it(make):
    c = make(4, True)
    c._lock_it()
    outcome: list[BaseException] = []

    def intruder() -> None:
        try:
            c._unlock_it()
        except RuntimeError as exc:
            outcome.append(exc)

    t = threading.Thread(target=intruder, daemon=True)
    t.start()
    t.join(TIMEOUT)
    assert len(outcome) == 1 and "un-acquired" in str(outcome[0])
    # The hold survived: the owner can still release it, exactly once.
    c._unlock_it()
    with pytest.raises(RuntimeError):
        c._unlock_it()


def test_lock_steps_do_nothing_on_a_plain_cache(make):
    c = make(4)
    c._lock_it()
    c._lock_it()
    c._unlock_it()
    c._unlock_it()
    c._unlock_it()
    done = threading.Event()
    c._lock_it()
    t = threading.Thread(target=lambda: (c.set("k", 1), done.set()), daemon=True)
    t.start()
    assert done.wait(TIMEOUT)
    t.join(TIMEOUT)


def test_waiter_lets_the_holder_run(make):
    """A holder busy in Python code (a key comparison) must be able to finish
    while another thread waits for the cache."""
    c = make(8, True)
    in_eq = threading.Event()
    proceed = threading.Event()

    class Slow:
        def __hash__(self) -> int:
            return 1

        def __eq__(self, other: object) -> bool:
            in_eq.set()
            assert proceed.wait(TIMEOUT)
            return self is other

    stored = Slow()
    c[stored] = "stored"
    waiter_done = threading.Event()

    def holder() -> None:
        assert c.get(Slow()) is None  # compares against `stored`, holding the lock

    def waiter() -> None:
        c["w"] = 1
        waiter_done.set()

    h = threading.Thread(target=holder, daemon=True)
    h.start()
    assert in_eq.wait(TIMEOUT)
    w = threading.Thread(target=waiter, daemon=True)
    w.start()
    assert not waiter_done.wait(0.2)  # blocked behind the holder, not holding the interpreter
    proceed.set()
    assert waiter_done.wait(TIMEOUT)
    h.join(TIMEOUT)
    w.join(TIMEOUT)
    assert c.keys() == [stored, "w"]


def test_many_waiters_all_get_through(make):
    c = make(64, True)
    c._lock_it()
    done = []

    def waiter(i: int) -> Callable[[], None]:
        return lambda: (c.set(i, i), done.append(i))

    threads = [threading.Thread(target=waiter(i), daemon=True) for i in range(6)]
    for t in threads:
        t.start()
    assert not any(t.join(0.05) or not t.is_alive() for t in threads)
    c._unlock_it()
    for t in threads:
        t.join(TIMEOUT)
        assert not t.is_alive()
    assert sorted(done) == list(range(6)) == sorted(c.keys())


class Unlocker:
    """Shares a hash with its probes; its comparison calls _unlock_it."""

    def __init__(self, cache: LRUCache) -> None:
        self.cache = cache
        self.outcome: list[str] = []

    def __hash__(self) -> int:
        return 5

    def __eq__(self, other: object) -> bool:
        try:
            self.cache._unlock_it()
        except RuntimeError as exc:
            self.outcome.append(str(exc))
        else:
            self.outcome.append("released")
        return self is other


def lock_is_free(c: LRUCache) -> bool:
    """Whether another thread can take the lock now (it waits for it otherwise)."""
    got = threading.Event()
    t = threading.Thread(target=lambda: (c.has("probe"), got.set()), daemon=True)
    t.start()
    if not got.wait(0.2):
        return False
    t.join(TIMEOUT)
    return True


@pytest.mark.parametrize("held_before", [0, 1, 2])
def test_unlock_inside_an_operation_releases_only_lock_it_holds(held_before):
    """A key comparison calling _unlock_it gives back holds taken with
    _lock_it, never the running operation's own: the operation stays
    protected to its end, and the lock ends free (or held as often as the
    holds left)."""
    c = LRUCache(4, True)
    stored = Unlocker(c)
    c[stored] = 1
    for _ in range(held_before):
        c._lock_it()
    assert c.get(Unlocker(c)) is None
    expected = ["released"] if held_before else ["cannot release un-acquired lock"]
    assert stored.outcome == expected
    if held_before == 2:
        assert not lock_is_free(c)  # one hold is left
        c._unlock_it()
    assert lock_is_free(c)
    with pytest.raises(RuntimeError, match="un-acquired"):
        c._unlock_it()


def test_with_block_holds_the_lock(make):
    c = make(4, True)
    entered = threading.Event()

    def other() -> None:
        c["x"] = 1
        entered.set()

    with c as same:
        assert same is c
        t = threading.Thread(target=other, daemon=True)
        t.start()
        assert not entered.wait(0.2)
        c["inside"] = 1  # operations nest inside the hold
        with c:
            assert not entered.wait(0.05)
        assert not entered.wait(0.05)
    assert entered.wait(TIMEOUT)
    t.join(TIMEOUT)
    with pytest.raises(KeyError):
        with c:
            c["missing"]
    assert lock_is_free(c)
    with pytest.raises(RuntimeError, match="un-acquired"):
        c.__exit__(None, None, None)


def test_with_block_on_a_plain_cache_takes_no_lock(make):
    c = make(4)
    done = threading.Event()
    with c:
        t = threading.Thread(target=lambda: (c.set("k", 1), done.set()), daemon=True)
        t.start()
        assert done.wait(TIMEOUT)
    t.join(TIMEOUT)
    c.__exit__(None, None, None)  # nothing to release, nothing refused
