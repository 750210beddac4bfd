"""inspect.signature() on every public callable of the package: module
functions, types and their methods, found by walking the package rather than
listed, so that a new function or method is checked the day it appears."""

import importlib
import inspect
import pkgutil
import types

import pytest

import quartz_kit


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


@pytest.mark.parametrize("name", sorted(CALLABLES))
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
    assert {f"quartz_kit.{name}" for name in quartz_kit.__all__} <= set(CALLABLES)
    reached = {name.rpartition(".")[0] for name in CALLABLES}
    assert {"quartz_kit.utils.CacheKey", "quartz_kit.TextScanner", "quartz_kit.LRUCache"} <= reached


# --- the refusals installed on every type without a pickling of its own ------

REFUSING = [
    name
    for name, (obj, _) in CALLABLES.items()
    if isinstance(obj, type) and "enable_pickling" in (getattr(vars(obj).get("__reduce__"), "__doc__", "") or "")
]


def test_refusals_are_found():
    assert {"quartz_kit.FrozenDict", "quartz_kit.SimpooQueue", "quartz_kit.utils.CacheKey"} <= set(REFUSING)


@pytest.mark.parametrize("name", REFUSING)
def test_refusal_signatures(name):
    cls, _ = CALLABLES[name]
    assert (cls.__reduce__.__text_signature__, cls.__setstate__.__text_signature__) == (
        "($self, /)",
        "($self, state, /)",
    )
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
