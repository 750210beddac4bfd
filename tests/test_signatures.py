"""inspect.signature() on every public callable of the package: module
functions, types and their methods, found by walking the package rather than
listed, so that a new function or method is checked the day it appears."""

import importlib
import inspect
import pkgutil
import types

import pytest

import quartz_kit

# Callables whose text signature is still being written in their own module.
# Each entry here may fail; once its module gains the signature the test
# reports XPASS, and the entry is deleted. (Not strict: 3.13 derives a
# signature of its own for some argument-less methods that 3.12 cannot read.)
SIGNATURES_PENDING = {
    "quartz_kit.FrozenDict",
    "quartz_kit.FrozenDict.__class_getitem__",
    "quartz_kit.FrozenDict.get",
    "quartz_kit.FrozenDict.get_hash",
    "quartz_kit.FrozenDict.items",
    "quartz_kit.FrozenDict.keys",
    "quartz_kit.FrozenDict.values",
    "quartz_kit.LRUCache",
    "quartz_kit.LRUCache.__class_getitem__",
    "quartz_kit.LRUCache.__enter__",
    "quartz_kit.LRUCache.__exit__",
    "quartz_kit.LRUCache.__iter__",
    "quartz_kit.LRUCache.__reduce__",
    "quartz_kit.LRUCache.__sizeof__",
    "quartz_kit.LRUCache.clear",
    "quartz_kit.LRUCache.delete",
    "quartz_kit.LRUCache.get",
    "quartz_kit.LRUCache.has",
    "quartz_kit.LRUCache.items",
    "quartz_kit.LRUCache.keys",
    "quartz_kit.LRUCache.length",
    "quartz_kit.LRUCache.peek",
    "quartz_kit.LRUCache.pop",
    "quartz_kit.LRUCache.popitem",
    "quartz_kit.LRUCache.set",
    "quartz_kit.LRUCache.values",
    "quartz_kit.NullFrozenDict",
    "quartz_kit.NullFrozenDict.items",
    "quartz_kit.NullFrozenDict.keys",
    "quartz_kit.NullFrozenDict.values",
    "quartz_kit.ScanError",
    "quartz_kit.SimpooQueue",
    "quartz_kit.SimpooQueue.__class_getitem__",
    "quartz_kit.SimpooQueue.__next__",
    "quartz_kit.SimpooQueue.dequeue",
    "quartz_kit.SimpooQueue.enqueue",
    "quartz_kit.SimpooQueue.extend",
    "quartz_kit.SimpooQueue.get",
    "quartz_kit.SimpooQueue.peek",
    "quartz_kit.SimpooQueue.put",
    "quartz_kit.StringCursor",
    "quartz_kit.StringCursor.head",
    "quartz_kit.StringCursor.head_equals",
    "quartz_kit.StringCursor.is_char",
    "quartz_kit.StringCursor.matches_ahead",
    "quartz_kit.StringCursor.move",
    "quartz_kit.StringCursor.n_char_equals",
    "quartz_kit.StringCursor.next_char_equals",
    "quartz_kit.StringCursor.peek",
    "quartz_kit.StringCursor.prev_char_equals",
    "quartz_kit.StringCursor.set_index",
    "quartz_kit.StringCursor.tail",
    "quartz_kit.StringCursor.tail_equals",
    "quartz_kit.StringCursor.tick",
    "quartz_kit.StringCursor.tock",
    "quartz_kit.TextScanner",
    "quartz_kit.TextScanner.check",
    "quartz_kit.TextScanner.error",
    "quartz_kit.TextScanner.scan",
    "quartz_kit.TextScanner.scan_until",
    "quartz_kit.TextScanner.skip",
    "quartz_kit.TextScanner.skip_chars",
    "quartz_kit.TextScanner.skip_until",
    "quartz_kit.TextScanner.take_chars",
    "quartz_kit.TextScanner.take_until",
    "quartz_kit.freeze",
    "quartz_kit.is_primitive",
    "quartz_kit.thaw",
}


def public_modules():
    yield quartz_kit
    for info in pkgutil.iter_modules(quartz_kit.__path__):
        yield importlib.import_module(f"quartz_kit.{info.name}")


def is_public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def owned(obj):
    return getattr(obj, "__module__", "").partition(".")[0] == "quartz_kit"


def is_frame_function(obj):
    return type(obj).__name__ == "function" and type(obj).__module__ == "quartz_kit"


def takes_instance_first(raw):
    """Whether a class attribute is an instance method (self passed first)."""
    return isinstance(raw, (types.MethodDescriptorType, types.WrapperDescriptorType)) or is_frame_function(raw)


def walk():
    """name -> (callable, whether it is an instance method), for every public
    callable and method, each object once, under the name a user reaches it by
    first (quartz_kit.X before its defining module)."""
    found = {}
    for module in public_modules():
        names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
        for name in names:
            obj = getattr(module, name)
            if not callable(obj) or not owned(obj) or id(obj) in found:
                continue
            found[id(obj)] = (f"{module.__name__}.{name}", obj, False)
            if isinstance(obj, type):
                for attr, raw in vars(obj).items():
                    method = getattr(obj, attr)
                    if is_public(attr) and attr != "__new__" and callable(method) and not isinstance(raw, type):
                        found[id(raw)] = (f"{module.__name__}.{name}.{attr}", method, takes_instance_first(raw))
    return {name: (obj, method) for name, obj, method in sorted(found.values(), key=lambda t: t[0])}


CALLABLES = walk()


def params(names):
    pending = pytest.mark.xfail(reason="text signature not written yet")
    return [pytest.param(n, id=n, marks=[pending] if n in SIGNATURES_PENDING else []) for n in names]


@pytest.mark.parametrize("name", params(CALLABLES))
def test_signature_is_readable(name):
    obj, is_method = CALLABLES[name]
    signature = inspect.signature(obj)
    # the signature's text never leaks into the documentation
    assert "\n--\n\n" not in (obj.__doc__ or "")
    if isinstance(obj, type):
        # a type's own signature, not one inherited from a base's docstring
        python_init = any(
            isinstance(vars(k).get(m), types.FunctionType) for k in obj.__mro__ for m in ("__init__", "__new__")
        )
        assert obj.__text_signature__ is not None or python_init, signature
    if is_method:
        # an unbound method takes the instance first, and only by position
        first = next(iter(signature.parameters.values()))
        assert first.kind is inspect.Parameter.POSITIONAL_ONLY, signature


def test_the_walk_covers_the_package():
    assert SIGNATURES_PENDING <= set(CALLABLES), sorted(SIGNATURES_PENDING - set(CALLABLES))
    assert {f"quartz_kit.{name}" for name in quartz_kit.__all__} <= set(CALLABLES)
    reached = {name.rpartition(".")[0] for name in CALLABLES}
    assert {"quartz_kit.utils.CacheKey", "quartz_kit.TextScanner", "quartz_kit.LRUCache"} <= reached


# --- the refusals installed on every type without a pickling of its own ------

REFUSING = [
    name for name, (obj, _) in CALLABLES.items()
    if isinstance(obj, type) and "enable_pickling" in (getattr(vars(obj).get("__reduce__"), "__doc__", "") or "")
]


def test_refusals_are_found():
    assert {"quartz_kit.FrozenDict", "quartz_kit.SimpooQueue", "quartz_kit.utils.CacheKey"} <= set(REFUSING)


@pytest.mark.parametrize("name", REFUSING)
def test_refusal_signatures(name):
    cls, _ = CALLABLES[name]
    assert (cls.__reduce__.__text_signature__, cls.__setstate__.__text_signature__) == ("($self, /)", "($self, state, /)")
    instance_free = [str(inspect.signature(m)) for m in (cls.__reduce__, cls.__setstate__)]
    assert instance_free == ["(self, /)", "(self, state, /)"]


# --- the frame's function type ------------------------------------------------

FRAME_FUNCTIONS = [
    name for name, (obj, _) in CALLABLES.items() if is_frame_function(obj) and obj.__text_signature__ is not None
]


@pytest.mark.skipif(not FRAME_FUNCTIONS, reason="no method of the frame's function type has a text signature yet")
@pytest.mark.parametrize("name", FRAME_FUNCTIONS)
def test_frame_function_signature_binds_like_a_method(name):
    func, _ = CALLABLES[name]
    text = func.__text_signature__
    assert text.startswith("($self") and text.endswith(")")
    first, *rest = inspect.signature(func).parameters.values()
    assert (first.name, first.kind) == ("self", inspect.Parameter.POSITIONAL_ONLY)
    # __doc__ starts after the signature's "--" line
    assert not (func.__doc__ or "").startswith(func.__name__ + "(" + text[1:])
    # bound (as instance.method is), the method drops self and keeps the rest
    bound = types.MethodType(func, object())
    assert list(inspect.signature(bound).parameters.values()) == rest
