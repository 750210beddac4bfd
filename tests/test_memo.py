"""quartz_kit.memo.lru_cache against functools.lru_cache, call for call."""

import copy
import functools
import gc
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quartz_kit import LRUCache
from quartz_kit.memo import lru_cache

# ---------------------------------------------------------------------------
# The same call sequences through both decorators
# ---------------------------------------------------------------------------


def twin(decorator, maxsize, typed):
    """A function counting its calls, decorated; each result is new and says
    which call made it, so equal results mean equal caching decisions."""
    calls = []

    def target(*args, **kwargs):
        calls.append((args, kwargs))
        if "boom" in args:
            raise ValueError(len(calls))
        return [len(calls), args, kwargs]

    return decorator(maxsize=maxsize, typed=typed)(target), calls


# Arguments that hash alike or compare equal across types: 1, 1.0 and True;
# an int and a str that make single-argument fast keys; a tuple.
ARG = st.sampled_from([1, 1.0, True, 2, 300, "a", "b", "boom", (1, "a"), None, -1])
CALL = st.tuples(
    st.lists(ARG, max_size=3),
    st.lists(st.tuples(st.sampled_from(["x", "y", "z"]), ARG), max_size=2, unique_by=lambda kv: kv[0]),
)
STEP = st.one_of(CALL, st.just("clear"))


@settings(max_examples=300)
@given(
    maxsize=st.sampled_from([None, 0, 1, 2, 3, 128, -1]),
    typed=st.booleans(),
    thread_safe=st.booleans(),  # one thread: single flight changes nothing
    steps=st.lists(STEP, max_size=40),
)
def test_same_results_calls_and_statistics_as_functools(maxsize, typed, thread_safe, steps):
    ours, our_calls = twin(functools.partial(lru_cache, thread_safe=thread_safe), maxsize, typed)
    theirs, their_calls = twin(functools.lru_cache, maxsize, typed)
    for step in steps:
        if step == "clear":
            ours.cache_clear()
            theirs.cache_clear()
        else:
            args, kwargs = step
            outcomes = []
            for f in (ours, theirs):
                try:
                    outcomes.append(("ok", f(*args, **dict(kwargs))))
                except Exception as exc:  # noqa: BLE001 - the exceptions are compared
                    outcomes.append((type(exc), exc.args))
            assert outcomes[0] == outcomes[1]
        assert our_calls == their_calls
        assert ours.cache_info() == theirs.cache_info()
    assert ours.cache_parameters() == theirs.cache_parameters()


def test_cached_keys_in_recency_order():
    f = lru_cache(maxsize=3)(lambda *a, **k: None)
    f(5)
    f("s")
    f(1, 2, x=3)
    f(5)
    marks = [k for k in f.cache.keys() if isinstance(k, tuple)]
    assert f.cache.keys()[:2] == ["s", marks[0]] and f.cache.keys()[2] == 5
    assert marks[0][:2] == (1, 2) and marks[0][3:] == ("x", 3) and type(marks[0][2]) is object


# ---------------------------------------------------------------------------
# Decorator forms, parameters and wrapper attributes
# ---------------------------------------------------------------------------


def sample(a, b=2):
    """Adds."""
    return a + b


sample.extra = "kept"
cached_sample = lru_cache(sample)


@pytest.mark.parametrize(
    "make, maxsize, typed",
    [
        (lambda: lru_cache(sample), 128, False),
        (lambda: lru_cache()(sample), 128, False),
        (lambda: lru_cache(sample, True), 128, True),
        (lambda: lru_cache(None)(sample), None, False),
        (lambda: lru_cache(maxsize=-5)(sample), 0, False),
        (lambda: lru_cache(True)(sample), True, False),  # a bool is an int: maxsize 1
        (lambda: lru_cache(7, typed=1)(sample), 7, 1),
    ],
)
def test_forms_and_parameters(make, maxsize, typed):
    f = make()
    g = functools.lru_cache(maxsize, typed)(sample) if maxsize != 128 or typed else functools.lru_cache(sample)
    assert f.cache_parameters() == g.cache_parameters() == {"maxsize": maxsize, "typed": typed}
    assert f(1) == 3 and f(1) == 3
    g(1), g(1)
    assert f.cache_info() == g.cache_info()
    assert type(f.cache_info()) is functools._CacheInfo


@pytest.mark.parametrize("maxsize, typed", [("x", False), (1.5, False)])
def test_bad_maxsize_is_refused_like_functools(maxsize, typed):
    with pytest.raises(TypeError, match="Expected first argument to be an integer, a callable, or None"):
        lru_cache(maxsize, typed)
    with pytest.raises(TypeError, match="Expected first argument"):
        functools.lru_cache(maxsize, typed)
    with pytest.raises(TypeError, match="Expected first argument"):
        lru_cache(sample, 1)  # a callable, but typed is not a bool


def test_non_callable_and_huge_maxsize():
    with pytest.raises(TypeError, match="the first argument must be callable"):
        lru_cache(4)(3)
    with pytest.raises(OverflowError):
        functools.lru_cache(2**70)(sample)
    with pytest.raises(OverflowError):
        lru_cache(2**70)(sample)


def test_bound_beyond_an_lru_cache_is_kept_unbounded():
    f = lru_cache(2**40)(sample)
    for i in range(5):
        f(i)
    assert f.cache is None
    assert f.cache_info() == functools._CacheInfo(0, 5, 2**40, 5)


def test_wrapper_attributes():
    f = cached_sample
    assert f.__wrapped__ is sample
    assert (f.__name__, f.__qualname__, f.__doc__, f.__module__) == ("sample", "sample", "Adds.", __name__)
    assert f.extra == "kept" and f.__dict__["extra"] == "kept"
    assert type(f.cache) is LRUCache and f.cache.capacity == 128
    assert lru_cache(None)(sample).cache is None and lru_cache(0)(sample).cache is None
    assert weakref.ref(f)() is f


def test_signatures_of_every_public_callable():
    import inspect

    f, g = lru_cache(sample), functools.lru_cache(sample)
    for name in ("cache_info", "cache_clear", "cache_parameters"):
        assert str(inspect.signature(getattr(f, name))) == str(inspect.signature(getattr(g, name))) == "()"
    assert f.cache_info.__doc__ == "Report cache statistics"
    assert f.cache_clear.__doc__ == "Clear the cache and cache statistics"
    wrapper_type = type(f)
    methods = [getattr(wrapper_type, n) for n in dir(wrapper_type) if callable(getattr(wrapper_type, n, None))]
    for method in methods:
        if getattr(method, "__objclass__", None) is wrapper_type:  # the type's own, not object's
            assert "self" in inspect.signature(method).parameters, method
    assert str(inspect.signature(lru_cache)) == "(maxsize=128, typed=False, *, ttl=None, thread_safe=False)"
    assert str(inspect.signature(lru_cache(3))) == "(user_function)"
    assert inspect.signature(f) == inspect.signature(sample)  # through __wrapped__


@lru_cache
def pickled(x):
    return x


def test_pickles_and_copies_as_the_function_itself():
    assert pickle.loads(pickle.dumps(pickled)) is pickled
    assert copy.copy(pickled) is pickled and copy.deepcopy(pickled) is pickled
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(cached_sample)  # its name leads to the undecorated function, as with functools


class Point:
    def __init__(self, x):
        self.x = x

    @lru_cache(maxsize=4)
    def scaled(self, k):
        """Scales."""
        return (self.x * k, id(self))


def test_methods_bind_like_functions():
    p, q = Point(2), Point(3)
    assert Point.__dict__["scaled"].__get__(None, Point) is Point.scaled
    assert p.scaled(10) == (20, id(p)) and q.scaled(10) == (30, id(q))
    assert p.scaled(10) == (20, id(p)) and Point.scaled(p, 10) == (20, id(p))
    bound = p.scaled
    assert bound.__self__ is p and bound(k=1) == (2, id(p))
    assert Point.scaled.cache_info().hits == 2


# ---------------------------------------------------------------------------
# Consistency when the wrapped function raises, recurses or clears the cache
# ---------------------------------------------------------------------------


def run_both(body, maxsize=2, typed=False, ours=lru_cache):
    """Runs body(f, log) with f decorated by each implementation; returns the
    logs and cache statistics."""
    out = []
    for decorator in (ours, functools.lru_cache):
        log = []
        holder = {}

        def target(*args, **kwargs):
            log.append(args)  # noqa: B023 (called within its own iteration)
            return body(holder["f"], log, *args, **kwargs)  # noqa: B023

        holder["f"] = f = decorator(maxsize=maxsize, typed=typed)(target)
        results = []
        for n in (5, 3, 5, 6, 2, 5):
            try:
                results.append(f(n))
            except RecursionError:
                results.append("recursion")
            except ValueError as exc:
                results.append(("raised", exc.args))
        out.append((results, log, f.cache_info()))
    return out


@pytest.mark.parametrize("maxsize", [None, 0, 1, 2, 4])
def test_recursion(maxsize):
    def fib(f, log, n):
        return n if n < 2 else f(n - 1) + f(n - 2)

    ours, theirs = run_both(fib, maxsize)
    assert ours == theirs


@pytest.mark.parametrize("thread_safe", [False, True])
@pytest.mark.parametrize("maxsize", [None, 0, 1, 3])
def test_raising_and_clearing_during_the_call(maxsize, thread_safe):
    def body(f, log, n):
        if n == 3:
            f.cache_clear()
        if len(log) % 3 == 0:
            raise ValueError(n)
        if n == 6:
            f(5)  # a nested call that stores another key meanwhile
            return f(6) if len(log) < 8 else n  # and this same key
        return [n]

    ours, theirs = run_both(body, maxsize, ours=functools.partial(lru_cache, thread_safe=thread_safe))
    assert ours == theirs


def test_the_first_result_stored_meanwhile_is_kept():
    for decorator in (lru_cache, functools.lru_cache):
        depth = []

        @decorator(maxsize=4)
        def f(x):
            depth.append(x)  # noqa: B023 (called within its own iteration)
            return f(x) if len(depth) == 1 else f"inner {len(depth)}"  # noqa: B023

        assert f(1) == "inner 2" and f(1) == "inner 2"
        assert f.cache_info() == functools._CacheInfo(1, 2, 4, 1)


def test_unhashable_arguments():
    f = lru_cache(sample)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        f([1])
    assert lru_cache(0)(lambda x: x)([1]) == [1]  # nothing cached: nothing hashed


# ---------------------------------------------------------------------------
# References and garbage collection
# ---------------------------------------------------------------------------


class Token:
    pass


@pytest.mark.parametrize("maxsize", [None, 1, 8])
def test_results_released_on_clear_and_eviction(maxsize):
    f = lru_cache(maxsize)(lambda i: Token())
    first = weakref.ref(f(0))
    f(1)
    if maxsize == 1:
        assert first() is None  # evicted
    f.cache_clear()
    assert first() is None
    before = sys.getrefcount(f)
    f(2), f(2)
    assert sys.getrefcount(f) == before


@pytest.mark.parametrize("maxsize", [None, 0, 16])
def test_cycles_through_the_wrapper_are_collected(maxsize):
    if maxsize and not LRUCache.__flags__ & (1 << 14):  # Py_TPFLAGS_HAVE_GC
        pytest.skip("LRUCache does not take part in garbage collection in this build")

    def make():
        @lru_cache(maxsize)
        def f(x):
            return [f, x]  # a result refers to the wrapper, which holds the cache

        f(1)
        return weakref.ref(f)

    ref = make()
    gc.collect()
    assert ref() is None


def test_a_cleared_wrapper_refuses_calls():
    # Reachable from a cycle's finaliser after the collector cleared it.
    seen = []

    class Holder:
        def __del__(self):
            try:
                seen.append(self.f(1))
            except ReferenceError as exc:
                seen.append(str(exc))

    def make():
        h = Holder()

        @lru_cache(None)
        def f(x, h=h):
            return x

        h.f = f
        return weakref.ref(h)

    make()
    gc.collect()
    assert seen and seen[0] in (1, "the lru_cache wrapper was cleared by the garbage collector")


def test_wrappers_nested_deeply_are_destroyed_without_recursion():
    # Each wrapper holds the one it decorates; without update_wrapper's
    # attributes (a dict, which the interpreter destroys in steps) nothing but
    # the wrapper's own destruction stands between the levels. On a 2 MiB
    # thread stack 150,000 levels overflow a recursive destruction, and leave
    # room for the levels the interpreter runs before deferring (up to its C
    # recursion limit on 3.13).
    script = textwrap.dedent(
        """
        import threading
        from quartz_kit.memo import lru_cache

        f = len
        for maxsize in [None, 0, 4] * 50_000:
            f = lru_cache(maxsize)(f)
            f.__dict__.clear()

        def drop():
            global f
            del f

        threading.stack_size(2 * 1024 * 1024)
        t = threading.Thread(target=drop)
        t.start()
        t.join()
        print("ok")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert (out.returncode, out.stdout.strip()) == (0, "ok"), out.stderr[-2000:]


DEEP_CHAIN = textwrap.dedent(
    """
    import sys, threading
    from quartz_kit.memo import lru_cache

    levels, maxsize, stack = int(sys.argv[1]), eval(sys.argv[2]), int(sys.argv[3])
    chain = [abs]
    for _ in range(levels):
        chain.append(lru_cache(maxsize=maxsize)(chain[-1]))

    def run():
        for attempt in range(2):  # refused again, not crashed, the second time
            try:
                chain[-1](-3)
            except RecursionError as exc:
                assert "maximum recursion depth exceeded" in str(exc), exc
            else:
                raise AssertionError("no RecursionError")
        assert chain[50](-3) == 3  # a shallower wrapper of the same chain works
        if maxsize != 0:
            # Filled from the inside out, each call goes a few levels deep:
            # the outermost wrapper answers too.
            for level in range(0, levels + 1, 200):
                assert chain[level](-3) == 3
            assert chain[-1](-3) == 3
            assert chain[-1].cache_info().currsize == 1
        print("ok")

    if stack:
        threading.stack_size(stack)
        t = threading.Thread(target=run)
        t.start()
        t.join()
    else:
        run()
    """
)


@pytest.mark.parametrize(
    "levels, maxsize, stack",
    [
        (5_000, 128, 512 * 1024),  # a thread with a small stack
        (5_000, None, 512 * 1024),
        (5_000, 0, 512 * 1024),
        (100_000, 128, 0),  # the main thread
        (100_000, None, 0),
        (100_000, 0, 0),
    ],
)
def test_deeply_nested_wrappers_raise_recursion_error(levels, maxsize, stack):
    # Each wrapper calls the next one from C: without a depth check this
    # overflows the C stack (a crash, hence the child interpreter).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, "-c", DEEP_CHAIN, str(levels), repr(maxsize), str(stack)],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert (out.returncode, out.stdout.strip()) == (0, "ok"), out.stderr[-2000:]


def test_recursion_error_leaves_the_wrapper_consistent():
    @lru_cache(maxsize=4)
    def f(n):
        return 0 if n == 0 else f(n - 1) + 1

    with pytest.raises(RecursionError):
        f(10**6)
    assert f.cache_info().currsize < 5 and f(3) == 3
    assert f.cache_info().currsize == 4 and f(3) == 3


# A hit with several arguments on an unbounded (dict) store builds its key in
# a tuple kept from the call before (holding Nones between calls); these are
# the ways Python code could meet that tuple.


@pytest.mark.parametrize("maxsize", [None, 4])
def test_a_key_tuple_taken_during_the_call_keeps_its_contents(maxsize):
    grabbed = []

    class Grab:
        def __hash__(self):
            grabbed.extend(r for r in gc.get_referrers(self) if type(r) is tuple and len(r) == 2)
            return 1

        def __eq__(self, other):
            return self is other

    f = lru_cache(maxsize=maxsize)(lambda a, b: b)
    g = Grab()
    for b in range(3):
        assert f(g, b) == b and f(g, b) == b
    assert grabbed and all(t[0] is g and type(t[1]) is int for t in grabbed)
    assert f.cache_info() == functools._CacheInfo(3, 3, maxsize, 3)


def test_a_parked_key_tuple_found_by_the_collector_is_not_refilled():
    f = lru_cache(maxsize=None)(lambda a, b, c: c)
    f(1, 2, 3), f(1, 2, 3)
    held = [o for o in gc.get_objects() if type(o) is tuple and o == (None, None, None)]
    for c in range(5):
        assert f(1, 2, c) == c and f(1, 2, c) == c
    assert held and all(t == (None, None, None) for t in held)


def test_no_half_empty_tuple_is_ever_reachable_through_the_collector():
    script = textwrap.dedent(
        """
        import gc
        from quartz_kit.memo import lru_cache

        class Walk:
            def __hash__(self):
                for o in gc.get_objects():
                    if type(o) is tuple:
                        repr(o), len(o), list(o)
                return 1

        for maxsize in (None, 8):
            f = lru_cache(maxsize)(lambda *a, **k: len(a))
            for i in range(50):
                f(i, "x"), f(i, "x", k=1), f(i, "x")
                if i % 10 == 0:
                    f(Walk(), i)
            for o in gc.get_objects():
                if type(o) is tuple:
                    repr(o), len(o), list(o)
        print("ok")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert (out.returncode, out.stdout.strip()) == (0, "ok"), out.stderr[-2000:]


def test_several_argument_hits_leak_nothing():
    f = lru_cache(maxsize=4)(lambda a, b, *, c=0: a)
    a, b = object(), object()
    f(a, b), f(a, b, c=1)
    before = sys.getrefcount(a), sys.getrefcount(b)
    for _ in range(100):
        f(a, b), f(a, b, c=1)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("thread_safe", [False, True])
def test_concurrent_calls(thread_safe):
    @lru_cache(maxsize=16, thread_safe=thread_safe)
    def square(x):
        return x * x

    errors = []

    def worker(seed):
        try:
            for i in range(3000):
                x = (i * seed) % 40
                assert square(x) == x * x
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker, args=(s,)) for s in (1, 3, 7, 11)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors
    info = square.cache_info()
    assert info.hits + info.misses == 4 * 3000 and info.currsize == len(square.cache) <= 16
    assert all(v == k * k for k, v in square.cache.items())


def test_decorator_and_wrapper_creation_leak_nothing():
    import quartz_kit.memo as memo

    name = memo.__name__
    before = sys.getrefcount(name), sys.getrefcount(sample)
    for _ in range(50):
        lru_cache(maxsize=3)
        lru_cache(sample)
    gc.collect()
    assert (sys.getrefcount(name), sys.getrefcount(sample)) == before


def test_stub_keeps_the_decorated_signature(tmp_path):
    if os.environ.get("QK_SANITIZED"):
        pytest.skip("a type check needs no sanitizer run")
    api = pytest.importorskip("mypy.api")
    use = tmp_path / "use.py"
    use.write_text(
        "from quartz_kit import lru_cache\n"
        "@lru_cache(maxsize=8)\n"
        "def f(x: int, *, scale: float = 1.0) -> float:\n"
        "    return x * scale\n"
        "@lru_cache\n"
        "def g(s: str) -> int:\n"
        "    return len(s)\n"
        "reveal_type(f(1, scale=2.0))\n"
        "reveal_type(g.cache_info().hits)\n"
        "f('no')\n"
        "g(b'no')\n"
        "f.cache_clear()\n"
    )
    out, _, _ = api.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(use)])
    revealed = [line.split("Revealed type is ")[1] for line in out.splitlines() if "Revealed type is" in line]
    assert [r.replace("builtins.", "") for r in revealed] == ['"float"', '"int"'], out
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["10", "11"], out


def test_demo_prints_on_its_own():
    demo = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "memo_demo.py")
    if not os.path.exists(demo):
        pytest.skip("the examples are not shipped here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, demo], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "fib(80):" in out.stdout and "calls made: ['quartz', 'kit']" in out.stdout
