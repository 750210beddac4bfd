"""LRUCache in child interpreters: what could crash or hang the test run, and
what needs a process of its own (memory limits, resident memory, signals)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from quartz_kit import common

SANITIZED = bool(os.environ.get("QK_SANITIZED"))
LINUX = sys.platform.startswith("linux")
TESTS = str(Path(__file__).resolve().parent)


def run_child(script: str, *args: str, timeout: float = 120) -> list[str]:
    """Runs `script` in a fresh interpreter that imports this package (and
    the test helpers); its output lines, after checking that it exited well."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, *sys.path]))
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr[-3000:]}"
    return out.stdout.split("\n")[:-1]


# ---------------------------------------------------------------------------
# A cache that disappears under an operation
# ---------------------------------------------------------------------------

# Leaves the child no address space but for small allocations; returns a
# function that gives it back.
EXHAUST_MEMORY = """
import resource


def exhaust_memory():
    # Leaves the process no address space but for small allocations: a cache
    # takes nothing in proportion to its capacity at creation, so only a full
    # process makes creating one fail.
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[0])
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize(), hard))
    ballast = []
    for size in (1 << 20, 1 << 16, 1 << 12):
        while True:
            try:
                ballast.append(bytearray(size))
            except MemoryError:
                break
    del ballast[-64::2]  # room for the errors' messages and traceback entries

    def restore():
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        ballast.clear()

    return restore
"""

VANISHING = (
    EXHAUST_MEMORY
    + """
import resource
import sys

from quartz_kit.recency_map import LRUCache
from test_recency_map import VTable

vt = VTable()


class Vanish:
    # Re-initialises the cache it is looked up in from its __hash__, once.
    def __init__(self, cache, capacity):
        self.cache, self.capacity, self.armed = cache, capacity, True

    def __hash__(self):
        if self.armed:
            self.armed = False
            try:
                self.cache.__init__(self.capacity)
            except MemoryError:
                pass
        return 7

    def __eq__(self, other):
        return self is other


OPS = {
    "get": lambda c, k: c.get(k),
    "set": lambda c, k: c.set(k, 1),
    "has": lambda c, k: c.has(k),
    "delete": lambda c, k: c.delete(k),
    "pop": lambda c, k: c.pop(k),
    "peek": lambda c, k: c.peek(k),
    "contains": lambda c, k: k in c,
    "getitem": lambda c, k: c[k],
    "setitem": lambda c, k: c.__setitem__(k, 1),
    "delitem": lambda c, k: c.__delitem__(k),
    "native has": lambda c, k: vt.has(c, k),
    "native get": lambda c, k: vt.get(c, k, None),
    "native set": lambda c, k: vt.set(c, k, 1),
    "native delete": lambda c, k: vt.delete(c, k),
    "native pop": lambda c, k: vt.pop(c, k, None),
}


def attempt(capacity, limit):
    cases = []
    for name in OPS:
        c = LRUCache(4, name.endswith("get"))
        c["x"] = 1
        cases.append((name, c, Vanish(c, capacity)))
    outcomes = [None] * len(cases)
    restore = exhaust_memory() if limit else None
    for i, (name, c, key) in enumerate(cases):
        try:
            OPS[name](c, key)
        except RuntimeError as exc:
            outcomes[i] = str(exc)
        except KeyError:
            outcomes[i] = "KeyError"
        else:
            outcomes[i] = "done"
    if restore:
        restore()
    for (name, c, key), outcome in zip(cases, outcomes):
        if not limit:  # replaced by a working cache: the operation went on with it
            assert c.capacity == capacity and "x" not in c, name
            c.keys(), c.items(), c.clear()
        print(name, outcome, sep=": ")


attempt(8, False)
if sys.argv[1] == "limit":
    attempt(2**28, True)  # the allocation fails: no cache is left
"""
)

NOT_READY = "LRUCache is not initialised (its __init__ did not run or failed)"
AFTER_SWAP = {
    "get": "done",
    "set": "done",
    "has": "done",
    "delete": "done",
    "pop": "done",
    "peek": "done",
    "contains": "done",
    "getitem": "KeyError",
    "setitem": "done",
    "delitem": "KeyError",
    "native has": "done",
    "native get": "done",
    "native set": "done",
    "native delete": "done",
    "native pop": "done",
}


def test_cache_replaced_by_a_hash_function():
    """A key's __hash__ re-initialises the cache: the operation works on the
    new cache."""
    lines = run_child(VANISHING, "swap")
    assert dict(line.split(": ", 1) for line in lines) == AFTER_SWAP


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs address space the limit takes away")
@pytest.mark.skipif(not LINUX, reason="RLIMIT_AS and /proc as on Linux")
def test_cache_lost_in_a_hash_function():
    """A key's __hash__ re-initialises the cache, the allocation fails and the
    cache is gone: every entry point raises the error of an uninitialised
    cache instead of using it."""
    lines = run_child(VANISHING, "limit")
    outcomes = dict(line.split(": ", 1) for line in lines[len(AFTER_SWAP) :])
    assert outcomes == {name: NOT_READY for name in AFTER_SWAP}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs address space the limit takes away")
@pytest.mark.skipif(not LINUX, reason="RLIMIT_AS and /proc as on Linux")
def test_clear_in_place_with_a_finaliser_that_clears():
    """Without memory for its list of references, clear() empties the cache in
    place, walking the detached entries; a finaliser that clears the cache
    meanwhile must not free the nodes that walk still reads."""
    lines = run_child(
        EXHAUST_MEMORY
        + """
from quartz_kit.recency_map import LRUCache

c = LRUCache(100_000)


class Clearer:
    armed = True

    def __del__(self):
        if Clearer.armed:
            Clearer.armed = False
            c.clear()
            c["late"] = 1


for i in range(20_000):  # nodes in several chunks of the pool
    c[i] = Clearer() if i == 0 else i
restore = exhaust_memory()
c.clear()
restore()
assert c.keys() == ["late"], c.keys()
for i in range(50_000):
    c[i] = i
assert len(c) == 50_001 and c.get(49_999) == 49_999
print("ok")
"""
    )
    assert lines == ["ok"]


# ---------------------------------------------------------------------------
# Deep nesting
# ---------------------------------------------------------------------------


def test_destroying_deeply_nested_caches():
    lines = run_child(
        """
        import gc
        from quartz_kit.recency_map import LRUCache

        for thread_safe in (False, True):
            c = LRUCache(1, thread_safe)
            for i in range(1_000_000):
                n = LRUCache(1, thread_safe)
                n[i] = c
                c = n
            del c, n
            gc.collect()
        print("ok")
        """
    )
    assert lines == ["ok"]


# ---------------------------------------------------------------------------
# Memory follows use
# ---------------------------------------------------------------------------


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs address space the limit takes away")
@pytest.mark.skipif(not LINUX, reason="RLIMIT_AS and /proc as on Linux")
@pytest.mark.skipif(common._invariant_checks, reason="the debug build checks the whole cache at every change")
def test_large_capacities_under_an_address_space_limit():
    """Creation reserves nothing in proportion to the capacity: the largest
    caches work under a 4 GiB address-space limit. An insertion whose growth
    finds no memory raises MemoryError and changes nothing; the cache goes on
    working, and grows again once memory is there."""
    lines = run_child(
        """
        import resource
        from quartz_kit.recency_map import LRUCache

        def address_space():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (4 * 2**30, hard))
        keys = list(range(300_000))
        for capacity in (10**8, 2**28):
            base = address_space()
            caches = [LRUCache(capacity) for _ in range(8)]
            assert address_space() - base < 2**20
            c = caches[0]
            for k in keys:
                c[k] = k
            assert len(c) == len(keys) and c.get(12_345) == 12_345 and c.capacity == capacity
            print(capacity, "ok")
            del c, caches

        c = LRUCache(10**8)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + 24 * 2**20, hard))
        for n, k in enumerate(keys):
            try:
                c[k] = k
            except MemoryError as exc:
                error = str(exc)
                break
        else:
            raise AssertionError("no growth failed")
        assert len(c) == n and k not in c and c.tail == n - 1 and c.head == 0
        assert all(i in c for i in range(0, n, 97))
        c[0] = "new"  # present keys are updated, a free node is reused
        del c[1]
        c[k] = k
        assert len(c) == n and c.tail == k and c.get(0) == "new"
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        for k in keys[n + 1:]:
            c[k] = k
        assert c.keys() == [*range(2, n + 1), 0, *range(n + 1, len(keys))]
        print(error)
        """
    )
    assert lines == [f"{10**8} ok", f"{2**28} ok", "Failed to insert into LRU cache"]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory grows with every allocation")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="resident memory read from /proc")
def test_large_empty_cache_stays_small():
    lines = run_child(
        """
        import resource
        from quartz_kit.recency_map import LRUCache

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()

        keys = [("k", i) for i in range(20_000)]
        base = resident()
        caches = [LRUCache(2**24), LRUCache(10**6, True)]
        print("empty", resident() - base)
        for c in caches:
            for k in keys:
                c[k] = k
            c.clear()
            c.clear()
        print("cleared", resident() - base)
        for c in caches:
            for i in range(1000):
                c[i] = i
        del c, caches
        print("gone", resident() - base)
        """
    )
    growth = dict((k, int(v)) for k, v in (line.split() for line in lines))
    assert growth["empty"] < 2**20
    # 20,000 entries touch at most that many pages of each table; a clear
    # hands them back.
    assert growth["cleared"] < 4 * 2**20
    assert growth["gone"] < 4 * 2**20


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory grows with every allocation")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="resident memory read from /proc")
@pytest.mark.skipif(common._invariant_checks, reason="the debug build checks the whole cache at every change")
def test_few_entries_in_a_huge_cache_take_few_pages():
    """Entries whose hashes scatter (str keys) take memory for what they hold,
    not a page of a table sized for the capacity each: the table grows with
    them. A clear gives it back, and the cache fills again the same way."""
    lines = run_child(
        """
        import resource
        from quartz_kit.recency_map import LRUCache

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()

        keys = [f"key-{i}" for i in range(100_000)]
        base = resident()
        cache = LRUCache(2**24)
        for k in keys:
            cache[k] = None
        print("filled", resident() - base)
        cache.clear()
        print("cleared", resident() - base)
        for k in keys:
            cache[k] = None
        print("refilled", resident() - base)
        assert all(k in cache for k in keys) and len(cache) == len(keys)
        """
    )
    growth = dict((k, int(v)) for k, v in (line.split() for line in lines))
    # 2**18 slots of 24 bytes (6 MiB) and 100,000 nodes of 40 bytes (4 MB).
    assert growth["filled"] < 32 * 2**20
    assert growth["cleared"] < 4 * 2**20
    assert growth["refilled"] < 32 * 2**20


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory grows with every allocation")
@pytest.mark.skipif(common._invariant_checks, reason="the debug build checks the whole cache at every change")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="resident memory read from /proc")
def test_full_cache_gives_its_memory_back():
    """A cache filled up moves its large arrays to huge pages where the system
    has them; a clear still hands all of them back, and a few entries set
    afterwards take a few pages again, not whole huge pages."""
    lines = run_child(
        """
        import random
        import resource
        from quartz_kit.recency_map import LRUCache

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()

        keys = random.Random(5).sample(range(1 << 40), 300_000)
        # The heap keeps the memory of clear()'s list of references to release
        # once freed: a first round leaves it there for the second.
        for _ in range(2):
            cache = LRUCache(300_000)
            base = resident()
            for k in keys:
                cache[k] = None
            cache.clear()
        for k in keys:
            cache[k] = None
        print("full", resident() - base)
        cache.clear()
        print("cleared", resident() - base)
        for k in keys[:1000]:
            cache[k] = None
        print("refilled", resident() - base)
        """
    )
    growth = dict((k, int(v)) for k, v in (line.split() for line in lines))
    # 2**20 slots of 24 bytes and 300,000 nodes of 40: 36 MiB in all.
    assert 30 * 2**20 < growth["full"] < 44 * 2**20
    assert growth["cleared"] < 2**20
    assert growth["refilled"] < 6 * 2**20


# ---------------------------------------------------------------------------
# Waiting for the lock can be interrupted
# ---------------------------------------------------------------------------

INTERRUPTED = """
import _thread
import signal
import sys
import threading
import time

from quartz_kit.recency_map import LRUCache
from test_recency_map import VTable

how, handler = sys.argv[1], sys.argv[2]
vt = VTable()
main = threading.main_thread().ident
handled = []
if handler == "quiet":  # a handler that does not raise: the wait goes on
    signal.signal(signal.SIGINT, lambda signum, frame: handled.append(signum))
else:  # Ctrl-C's KeyboardInterrupt, even where this process started with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)


def with_block(c):
    with c:
        raise AssertionError("the block must not run")


OPS = {
    "get": lambda c: c.get("k"),
    "set": lambda c: c.set("k", 2),
    "has": lambda c: c.has("k"),
    "contains": lambda c: "k" in c,
    "getitem": lambda c: c["k"],
    "setitem": lambda c: c.__setitem__("k", 2),
    "delitem": lambda c: c.__delitem__("k"),
    "pop": lambda c: c.pop("k"),
    "delete": lambda c: c.delete("k"),
    "peek": lambda c: c.peek("k"),
    "popitem": lambda c: c.popitem(),
    "clear": lambda c: c.clear(),
    "keys": lambda c: c.keys(),
    "iter": lambda c: iter(c),
    "lock_it": lambda c: c._lock_it(),
    "with": with_block,
    "native get": lambda c: vt.get(c, "k", None),
    "native _has": lambda c: vt._has(c, hash("k"), "k"),
    "native clear": lambda c: vt.clear(c),
}
if how == "signal":  # one signal interrupts the wait at once: a few operations will do
    OPS = {name: OPS[name] for name in ("get", "setitem", "lock_it", "native _has")}

for name, op in OPS.items():
    c = LRUCache(8, True)
    c["k"] = 1
    held, release = threading.Event(), threading.Event()

    def holder():
        c._lock_it()
        held.set()
        time.sleep(0.1)  # the main thread is waiting for the lock by now
        if how == "signal":
            signal.pthread_kill(main, signal.SIGINT)
        else:
            _thread.interrupt_main()
        if handler == "quiet":
            time.sleep(0.1)
        else:
            release.wait()
        c._unlock_it()

    t = threading.Thread(target=holder)
    t.start()
    held.wait()
    try:
        op(c)
    except KeyboardInterrupt:
        outcome = "interrupted"
    except Exception as exc:
        outcome = type(exc).__name__
    else:
        outcome = "done"
        if name == "lock_it":
            c._unlock_it()
    release.set()
    t.join()
    # The lock works as before: free once the holder let go, not held here.
    c["after"] = 1
    try:
        c._unlock_it()
    except RuntimeError:
        pass
    else:
        raise AssertionError("the interrupted thread holds the lock")
    print(name, outcome, len(handled), sep=": ")
"""


@pytest.mark.skipif(sys.platform == "win32", reason="pthread_kill")
@pytest.mark.parametrize("how", ["interrupt_main", "signal"])
def test_waiting_for_the_lock_is_interruptible(how):
    """Ctrl-C reaches a thread waiting for a thread-safe cache that another
    thread holds: the operation raises KeyboardInterrupt, and the cache and
    its lock stay usable."""
    lines = run_child(INTERRUPTED, how, "default", timeout=60)
    assert lines and all(line.split(": ")[1] == "interrupted" for line in lines), lines


def test_signal_handler_that_does_not_raise_lets_the_wait_go_on():
    lines = run_child(INTERRUPTED, "interrupt_main", "quiet", timeout=60)
    outcomes = {line.split(": ")[0]: line.split(": ")[1:] for line in lines}
    assert outcomes["get"] == ["done", "1"]
    assert outcomes["with"] == ["AssertionError", "16"]
    assert all(count == str(i + 1) for i, (_, count) in enumerate(outcomes.values()))


# ---------------------------------------------------------------------------
# The debug build checks the structure
# ---------------------------------------------------------------------------


@pytest.mark.skipif(not common._invariant_checks, reason="only the debug build (-DQK_DEBUG=ON) checks invariants")
def test_debug_build_stops_at_a_corrupted_cache():
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                """
            import ctypes
            from quartz_kit.recency_map import LRUCache

            class LockState(ctypes.Structure):
                _fields_ = [("handle", ctypes.c_void_p), ("owner", ctypes.c_ulong), ("count", ctypes.c_int32),
                            ("acquire", ctypes.c_void_p), ("release", ctypes.c_void_p), ("waiters", ctypes.c_int32),
                            ("signalled", ctypes.c_int32), ("holds", ctypes.c_int32)]

            c = LRUCache(4)
            c["a"] = 1
            at = id(c) + object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p) + ctypes.sizeof(LockState)
            core = ctypes.c_void_p.from_address(at).value
            size = ctypes.c_size_t.from_address(core + 5 * ctypes.sizeof(ctypes.c_void_p))
            assert size.value == 1, "the layout read here is not the cache's"
            size.value = 2  # one entry more than the list and the table hold
            c["b"] = 2
            """
            ),
        ],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        timeout=60,
    )
    assert out.returncode != 0
    assert "quartz_kit invariant failed" in out.stderr, out.stderr
