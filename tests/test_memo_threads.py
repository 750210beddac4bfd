"""lru_cache(thread_safe=True): concurrent misses of one key in several
threads share one call of the function."""

import os
import signal
import sys
import threading
import weakref

import pytest

from quartz_kit.memo import lru_cache

THREADS = 6


class Gated:
    """A function whose calls are counted and held until released, and that
    says when a call has started; its first call raises `fail` if given."""

    def __init__(self, fail=None):
        self.calls = []
        self.started = threading.Event()
        self.release = threading.Event()
        self.fail = fail

    def __call__(self, key):
        self.calls.append((key, threading.get_ident()))
        self.started.set()
        assert self.release.wait(10), "never released"
        fail, self.fail = self.fail, None
        if fail is not None:
            raise fail
        return [key, len(self.calls)]


def in_threads(target, count=THREADS):
    """Starts `count` threads calling target(); returns a function that lets
    the held call go, joins them and gives their outcomes."""
    outcomes = [None] * count

    def run(i):
        try:
            outcomes[i] = ("ok", target())
        except BaseException as exc:  # noqa: BLE001 - the outcome is checked
            outcomes[i] = ("raised", exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()

    def finish(release):
        release.set()
        for t in threads:
            t.join(10)
        assert not any(t.is_alive() for t in threads)
        return outcomes

    return finish


def wait_until(predicate):
    for _ in range(1000):
        if predicate():
            return
        threading.Event().wait(0.005)
    raise AssertionError("timed out")


@pytest.mark.parametrize("maxsize", [None, 4])
def test_concurrent_misses_share_one_call(maxsize):
    fn = Gated()
    f = lru_cache(maxsize=maxsize, thread_safe=True)(fn)
    finish = in_threads(lambda: f("k"))
    fn.started.wait(5)
    wait_until(lambda: f.cache_info().hits == THREADS - 1)  # the others are waiting
    outcomes = finish(fn.release)
    assert len(fn.calls) == 1
    assert all(o[0] == "ok" and o[1] is outcomes[0][1] for o in outcomes)
    assert f.cache_info()[:2] == (THREADS - 1, 1) and f("k") is outcomes[0][1]


def test_without_thread_safe_every_thread_calls_as_functools_does():
    fn = Gated()
    f = lru_cache(maxsize=4)(fn)
    finish = in_threads(lambda: f("k"), 3)
    wait_until(lambda: len(fn.calls) == 3)
    finish(fn.release)


def test_other_keys_are_not_held_up():
    fn = Gated()
    f = lru_cache(maxsize=4, thread_safe=True)(fn)
    finish = in_threads(lambda: f("slow"), 2)
    fn.started.wait(5)
    assert lru_cache(thread_safe=True)(len)("quick") == 5
    other = lru_cache(maxsize=4, thread_safe=True)(lambda k: k)
    assert other("slow") == "slow"
    finish(fn.release)


def test_an_exception_reaches_every_waiter_and_is_not_stored():
    error = ValueError("shared")
    fn = Gated(fail=error)
    f = lru_cache(maxsize=4, thread_safe=True)(fn)
    finish = in_threads(lambda: f("k"))
    fn.started.wait(5)
    wait_until(lambda: f.cache_info().hits == THREADS - 1)
    outcomes = finish(fn.release)
    assert len(fn.calls) == 1 and all(o == ("raised", error) for o in outcomes)
    assert f("k") == ["k", 2] and f.cache_info().currsize == 1


def test_a_caller_leaving_with_a_base_exception_hands_the_call_on():
    class Leave(BaseException):
        pass

    fn = Gated(fail=Leave())
    f = lru_cache(maxsize=4, thread_safe=True)(fn)
    leader = in_threads(lambda: f("k"), 1)
    fn.started.wait(5)
    waiters = in_threads(lambda: f("k"), 3)
    wait_until(lambda: f.cache_info().hits == 3)
    assert leader(fn.release)[0][0] == "raised"
    outcomes = waiters(fn.release)
    # One waiter called again; the others shared its result (or found it stored).
    assert len(fn.calls) == 2 and all(o[0] == "ok" and o[1] is outcomes[0][1] for o in outcomes)


def test_the_same_key_inside_its_own_call_calls_again():
    calls = []

    @lru_cache(maxsize=4, thread_safe=True)
    def f(n):
        calls.append(n)
        return f(n) if len(calls) < 3 else len(calls)

    assert f(1) == 3 and calls == [1, 1, 1]


def test_results_are_released():
    class Token:
        pass

    fn = Gated()
    fn_result = []

    def make(key):
        fn(key)
        fn_result.append(Token())
        return fn_result[-1]

    f = lru_cache(maxsize=4, thread_safe=True)(make)
    finish = in_threads(lambda: f("k"), 3)
    fn.started.wait(5)
    outcomes = finish(fn.release)
    ref = weakref.ref(fn_result.pop())
    before = sys.getrefcount(ref())
    del outcomes, finish
    f.cache_clear()
    assert before == 3 + 2 and ref() is None  # three callers, the cache, getrefcount's argument


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs pthread_kill")
def test_a_waiting_thread_runs_signal_handlers():
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    fn = Gated()
    f = lru_cache(maxsize=4, thread_safe=True)(fn)
    leader = in_threads(lambda: f("k"), 1)
    fn.started.wait(5)
    old = signal.signal(signal.SIGUSR1, handler)
    main = threading.get_ident()
    timer = threading.Timer(0.1, signal.pthread_kill, (main, signal.SIGUSR1))
    try:
        timer.start()
        with pytest.raises(Interrupted):
            f("k")  # waits for the leader, until the handler raises
    finally:
        timer.join()
        signal.signal(signal.SIGUSR1, old)
    assert leader(fn.release)[0][0] == "ok" and f("k") == ["k", 1]


@pytest.mark.skipif(os.environ.get("QK_SANITIZED") == "1", reason="slow under the sanitizers")
def test_many_threads_many_keys_every_result_consistent():
    calls = []

    @lru_cache(maxsize=8, thread_safe=True)
    def square(x):
        calls.append(x)
        return x * x

    errors = []

    def worker(seed):
        try:
            for i in range(2000):
                x = (i * seed) % 24
                assert square(x) == x * x
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker, args=(s,)) for s in (1, 5, 7, 11)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    info = square.cache_info()
    assert not errors and info.misses == len(calls) and info.currsize <= 8
