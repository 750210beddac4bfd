"""quartz_kit.frozen: the types as Python sees them: generics, Mapping, match, signatures, pickling, python -b."""

import copy
import pickle

import pytest

import quartz_kit.frozen as frozen
from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, NullFrozenDict, freeze
from quartz_kit.utils import BasicHashable

# --- generics, Mapping and match -------------------------------------------------

TYPED_MODULE = """
import typing
from quartz_kit.frozen import FrozenDict, NullFrozenDict

Settings = FrozenDict[str, typing.Any]

def lookup(table: FrozenDict[str, int], key: str) -> int | None:
    return table.get(key)

def null() -> NullFrozenDict[str, None]:
    return NullFrozenDict()

class Config(FrozenDict[str, int]):
    limit: FrozenDict[str, tuple[int, ...]]
"""


def test_generic_subscripts_work_in_annotations_at_import_time(tmp_path, monkeypatch):
    """Without `from __future__ import annotations` the subscripts run at import."""
    import types
    import typing

    (tmp_path / "typed_frozen_module.py").write_text(TYPED_MODULE)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = __import__("typed_frozen_module")
    hints = typing.get_type_hints(module.lookup)
    assert hints["table"] == FrozenDict[str, int] and type(hints["table"]) is types.GenericAlias
    assert typing.get_origin(hints["table"]) is FrozenDict and typing.get_args(hints["table"]) == (str, int)
    assert typing.get_origin(typing.get_type_hints(module.null)["return"]) is NullFrozenDict
    assert module.lookup(FrozenDict({"a": 1}), "a") == 1
    config = module.Config({"a": 1})
    assert module.Config.__bases__ == (FrozenDict,)
    assert config["a"] == 1 and hash(config) == hash(FrozenDict({"a": 1}))
    assert typing.get_type_hints(module.Config)["limit"] == FrozenDict[str, tuple[int, ...]]


@pytest.mark.parametrize("cls", [FrozenDict, NullFrozenDict, type("Sub", (FrozenDict,), {})])
def test_subscripting_gives_a_generic_alias_of_the_class(cls):
    import types

    alias = cls[str, int]
    assert type(alias) is types.GenericAlias and alias.__origin__ is cls and alias.__args__ == (str, int)
    assert repr(cls[int, str]).endswith(f"{cls.__name__}[int, str]")


def test_frozen_dicts_are_mappings():
    from collections.abc import Hashable, Mapping, MutableMapping

    sub = type("Sub", (FrozenDict,), {})
    for x in (FrozenDict({"a": 1}), NULL_FROZEN_DICT, sub({"a": 1})):
        assert isinstance(x, Mapping) and isinstance(x, Hashable) and not isinstance(x, MutableMapping)
    assert (
        issubclass(FrozenDict, Mapping) and issubclass(NullFrozenDict, Mapping) and not isinstance(FrozenDict(), dict)
    )
    for flag_holder in (FrozenDict, NullFrozenDict, sub):
        assert flag_holder.__flags__ & (1 << 6)  # Py_TPFLAGS_MAPPING: match takes mapping patterns
        assert not flag_holder.__flags__ & (1 << 5)  # and never sequence patterns


def describe(value):
    match value:
        case {"kind": "point", "x": int(x), "y": int(y)}:
            return ("point", x, y)
        case {"kind": str(kind), **rest}:
            return (kind, rest)
        case {"items": [first, *_]}:
            return ("items", first)
        case {}:
            return "other mapping"
        case [*items]:
            return ("sequence", len(items))
        case _:
            return "other"


@pytest.mark.parametrize(
    "value, expected",
    [
        (FrozenDict({"kind": "point", "x": 1, "y": 2}), ("point", 1, 2)),
        (freeze({"kind": "box", "size": [1, 2]}), ("box", {"size": (1, 2)})),
        (freeze({"items": [{"a": 1}, 2]}), ("items", FrozenDict({"a": 1}))),
        (FrozenDict({"kind": 5}), "other mapping"),
        (FrozenDict(), "other mapping"),
        (NULL_FROZEN_DICT, "other mapping"),  # reports no member, so no key pattern matches
        (type("Sub", (FrozenDict,), {})({"kind": "sub"}), ("sub", {})),
        ((1, 2), ("sequence", 2)),
    ],
    ids=repr,
)
def test_match_takes_mapping_patterns(value, expected):
    assert describe(value) == expected


# --- types, pickling and copying --------------------------------------------------


def test_type_facts():
    assert FrozenDict.__bases__ == (BasicHashable,)
    assert NullFrozenDict.__bases__ == (FrozenDict,)
    assert FrozenDict.__module__ == NullFrozenDict.__module__ == "quartz_kit.frozen"
    assert FrozenDict.__doc__ == "FrozenDict(data=None)" and NullFrozenDict.__doc__ == "NullFrozenDict()"
    assert FrozenDict.get.__doc__ == "FrozenDict.get(self, key, default=None)"
    assert FrozenDict.keys.__doc__ == "FrozenDict.keys(self)"
    assert FrozenDict.values.__doc__ == "FrozenDict.values(self)"
    assert FrozenDict.items.__doc__ == "FrozenDict.items(self)"
    assert FrozenDict.get_hash.__doc__ == "FrozenDict.get_hash(self) -> long"
    assert NullFrozenDict.keys.__doc__ == "NullFrozenDict.keys(self)"
    assert NullFrozenDict._compute_hash.__doc__ == "NullFrozenDict._compute_hash(self) -> long"
    assert isinstance(FrozenDict(), BasicHashable)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("freeze", "(obj)"),
        ("is_primitive", "(obj)"),
        ("thaw", "(obj)"),
        ("FrozenDict", "(data=None)"),
        ("FrozenDict.get", "(self, /, key, default=None)"),
        ("FrozenDict.keys", "(self, /)"),
        ("FrozenDict.values", "(self, /)"),
        ("FrozenDict.items", "(self, /)"),
        ("FrozenDict.get_hash", "(self, /)"),
        ("FrozenDict.fromkeys", "(iterable, value=None)"),
        ("FrozenDict.copy", "(self, /)"),
        ("FrozenDict.set", "(self, /, key, value)"),
        ("FrozenDict.delete", "(self, /, key)"),
        ("FrozenDict.update", "(self, /, other)"),
        ("FrozenDict.__reversed__", "(self, /)"),
        ("FrozenDict.__class_getitem__", "(item, /)"),
        ("FrozenDict.__or__", "(self, value, /)"),
        ("FrozenDict.__getitem__", "(self, key, /)"),
        ("NullFrozenDict", "()"),
        ("NullFrozenDict.keys", "(self, /)"),
        ("NullFrozenDict.values", "(self, /)"),
        ("NullFrozenDict.items", "(self, /)"),
        ("NullFrozenDict._compute_hash", "(self, /)"),
    ],
)
def test_public_callables_have_signatures(name, signature):
    import inspect

    target = frozen
    for part in name.split("."):
        target = getattr(target, part)
    assert str(inspect.signature(target)) == signature


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("BasicHashable", "(*args, **kwargs)", "Base of the package's immutable, hashable types."),
        ("HashableValues", "(*values)", "An immutable, hashable tuple of values."),
        ("CacheKey", "(*parts)", "A hashable cache key made of its parts."),
    ],
)
def test_the_base_types_have_signatures(name, signature, doc):
    import inspect

    import quartz_kit.utils as utils

    cls = getattr(utils, name)
    assert str(inspect.signature(cls)) == signature and cls.__doc__ == doc


def test_every_public_callable_of_the_module_has_a_signature():
    import inspect

    # The pickling refusal (__reduce__, __setstate__ and their module-level
    # copies) is installed by the module frame, not by this module.
    refusal = {"__reduce__", "__setstate__"}
    missing = []
    for name, value in vars(frozen).items():
        if name.startswith("_"):
            continue
        targets = [(name, value)]
        if isinstance(value, type):
            targets += [
                (f"{name}.{attr}", getattr(value, attr))
                for attr, raw in vars(value).items()
                if callable(raw) or isinstance(raw, classmethod)
            ]
        for label, target in targets:
            if not callable(target) or label.rpartition(".")[2] in refusal:
                continue
            try:
                inspect.signature(target)
            except ValueError:
                missing.append(label)
    assert missing == []


def test_signatures_leave_the_documentation_as_it_was():
    assert FrozenDict.__doc__ == "FrozenDict(data=None)" and NullFrozenDict.__doc__ == "NullFrozenDict()"
    assert frozen.freeze.__doc__ == "freeze(obj)\n\nFreeze an object by making it immutable and thus hashable."
    assert frozen.is_primitive.__doc__ == "is_primitive(obj) -> bool"
    assert FrozenDict.get.__text_signature__ == "($self, /, key, default=None)"
    sub = type("Sub", (FrozenDict,), {})
    assert sub.__doc__ is None and str(__import__("inspect").signature(sub)) == "(data=None)"


@pytest.mark.parametrize("x", [FrozenDict({"a": 1}), NULL_FROZEN_DICT], ids=["FrozenDict", "NullFrozenDict"])
@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy, lambda x: x.__setstate__({})])
def test_pickling_and_copying_are_refused(x, operation):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__\n"):
        operation(x)


# --- keys whose comparison can warn ---------------------------------------------

BYTES_WARNING_SCRIPT = r"""
import json, warnings
from quartz_kit.frozen import FrozenDict

class Name(str):
    pass

class Blob(bytes):
    pass

mixed = {b"abc": 1, "abc": 2}  # made while BytesWarning only prints
warnings.simplefilter("error", BytesWarning)
cases = {
    "str probe among bytes": lambda: "abc" in FrozenDict({b"abc": 1}),
    "str subscript among bytes": lambda: FrozenDict({b"abc": 1})["abc"],
    "bytes probe among int": lambda: b"" in FrozenDict({0: 1}),
    "bytes get among str": lambda: FrozenDict({"abc": 1}).get(b"abc"),
    "tuple probe": lambda: (b"abc", 1) in FrozenDict({("abc", 1): 2}),
    "construction from str and bytes": lambda: FrozenDict(mixed),
    "construction from pairs": lambda: FrozenDict([(b"abc", 1), ("abc", 2)]),
    "str-subclass probe among bytes": lambda: Name("abc") in FrozenDict({b"abc": 1}),
    "bytes-subclass get among str-subclass keys": lambda: FrozenDict({Name("abc"): 1}).get(Blob(b"abc")),
    "construction from str-subclass and bytes pairs": lambda: FrozenDict([(Name("abc"), 1), (b"abc", 2)]),
    "bytes among bytes": lambda: FrozenDict({b"abc": 1})[b"abc"],
    "bytes-subclass among bytes": lambda: FrozenDict({b"abc": 1})[Blob(b"abc")],
    "str among str and float": lambda: FrozenDict({"abc": 1, 1.5: 2})["abc"],
}
outcome = {}
for name, case in cases.items():
    try:
        case()
        outcome[name] = "quiet"
    except BytesWarning:
        outcome[name] = "BytesWarning"
print(json.dumps(outcome))
"""


def test_comparisons_that_warn_still_happen_under_python_b():
    """With `python -b`, bytes met by str or int in a probe warns: the lookups
    that the key set would make must still be made (and warn) there."""
    import json
    import subprocess
    import sys

    result = subprocess.run(
        [sys.executable, "-b", "-c", BYTES_WARNING_SCRIPT], capture_output=True, text=True, check=True
    )
    outcome = json.loads(result.stdout)
    quiet = {"bytes among bytes", "str among str and float", "bytes-subclass among bytes"}
    assert outcome == {name: "quiet" if name in quiet else "BytesWarning" for name in outcome}
