"""quartz_kit.frozen.thaw: the plain, mutable equivalent of frozen values."""

import collections
import gc
import json
import subprocess
import sys
import traceback

import pytest

import quartz_kit
from quartz_kit.frozen import NULL_FROZEN_DICT, FrozenDict, NullFrozenDict, freeze, thaw
from quartz_kit.utils import HashableValues

Point = collections.namedtuple("Point", "x y")  # noqa: PYI024 (the collections kind is the case)


class Opaque:
    pass


OPAQUE = Opaque()


@pytest.mark.parametrize(
    "value, expected",
    [
        (FrozenDict({"a": 1, "b": (2, 3)}), {"a": 1, "b": [2, 3]}),
        (freeze({"a": [1, {"b": {2}}], "c": {"d": None}}), {"a": [1, {"b": {2}}], "c": {"d": None}}),
        ((1, (2, (3,))), [1, [2, [3]]]),
        (Point(1, (2,)), [1, [2]]),
        (frozenset({1, (2, 3)}), {1, (2, 3)}),  # set elements stay hashable
        (
            FrozenDict([((1, 2), "tuple key"), (FrozenDict({"k": 1}), "mapping key")]),
            {(1, 2): "tuple key", FrozenDict({"k": 1}): "mapping key"},
        ),  # and so do keys
        ({"a": FrozenDict({"b": (1,)})}, {"a": {"b": [1]}}),
        ([FrozenDict({"a": 1}), (2,)], [{"a": 1}, [2]]),
        ({frozenset({1})}, {frozenset({1})}),
        (collections.OrderedDict(a=(1,)), {"a": [1]}),
        (FrozenDict(), {}),
        ((), []),
        (frozenset(), set()),
    ],
    ids=repr,
)
def test_thaw_makes_plain_mutable_equivalents(value, expected):
    result = thaw(value)
    assert result == expected
    assert type(result) is type(expected)
    assert result is not value


def same_shape(a, b):
    """Equal, with the same container types all the way down."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_shape(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(map(same_shape, a, b))
    return a == b


def test_nested_results_have_plain_types_all_the_way_down():
    doc = {"name": "x", "tags": ["a", "b"], "nested": {"points": [(1, 2), {"z": [3]}], "empty": {}}}
    expected = {"name": "x", "tags": ["a", "b"], "nested": {"points": [[1, 2], {"z": [3]}], "empty": {}}}
    assert same_shape(thaw(freeze(doc)), expected)
    assert json.loads(json.dumps(thaw(freeze(doc)))) == expected


@pytest.mark.parametrize(
    "value",
    [
        None,
        True,
        3,
        2**80,
        1.5,
        "s",
        b"b",
        NULL_FROZEN_DICT,
        NullFrozenDict(),
        OPAQUE,
        bytearray(b"x"),
        1j,
        HashableValues(1, 2),
        range(3),
    ],
    ids=repr,
)
def test_other_values_are_returned_as_they_are(value):
    assert thaw(value) is value


def test_containers_are_read_from_their_own_storage():
    class LoudDict(dict):
        def __iter__(self):
            raise AssertionError("iteration consulted")

        def keys(self):
            raise AssertionError("keys consulted")

    class LoudTuple(tuple):
        def __iter__(self):
            raise AssertionError("iteration consulted")

    class Sub(FrozenDict):
        def keys(self):
            raise AssertionError("keys consulted")

    assert thaw(LoudDict(a=(1,))) == {"a": [1]}
    assert thaw(LoudTuple([1, (2,)])) == [1, [2]]
    assert thaw(Sub({"a": (1,)})) == {"a": [1]}


def test_results_are_new_objects_each_time():
    x = freeze({"a": [1]})
    first, second = thaw(x), thaw(x)
    assert first == second and first is not second and first["a"] is not second["a"]
    first["a"].append(2)
    assert x["a"] == (1,) and second["a"] == [1]


def test_freeze_undoes_thaw():
    doc = {"a": [1, {"b": {2, 3}}], "c": ({"d": None},), ("k", 1): frozenset({(1, 2)})}
    frozen = freeze(doc)
    assert freeze(thaw(frozen)) == frozen
    assert freeze(thaw(NULL_FROZEN_DICT)) is NULL_FROZEN_DICT


@pytest.mark.parametrize("call", [thaw, quartz_kit.thaw])
def test_arguments(call):
    assert call(obj=(1,)) == [1]
    with pytest.raises(TypeError, match=r"^thaw\(\) takes exactly 1 positional argument \(0 given\)$"):
        call()
    with pytest.raises(TypeError, match=r"^thaw\(\) takes exactly 1 positional argument \(2 given\)$"):
        call(1, 2)
    with pytest.raises(TypeError, match=r"^thaw\(\) got an unexpected keyword argument 'x'$"):
        call(x=1)


def test_docs_and_export():
    assert quartz_kit.thaw is thaw and thaw.__module__ == "quartz_kit.frozen"
    assert thaw.__doc__.startswith("thaw(obj)\n\n")


class Plain(dict):
    """A dict subclass: thawing copies its own storage entry by entry, hashing each key."""


def test_errors_propagate_with_their_traceback():
    class Key:
        calls = 0

        def __hash__(self):
            Key.calls += 1
            if Key.calls > 1:
                raise ArithmeticError("second hash")
            return 1

    source = Plain()
    source[Key()] = (1,)
    with pytest.raises(ArithmeticError, match="second hash") as info:
        thaw([source])
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert "quartz_kit.frozen.c_thaw" in names and "quartz_kit.frozen.thaw" in names


def test_python_code_changing_the_input_while_thawing():
    victim = []

    class Clearing:
        def __hash__(self):
            victim.clear()
            return 1

    inner = Plain()
    inner[Clearing()] = 1  # hashes once; victim is still empty then
    victim.extend([1, inner, (3,), 4])
    result = thaw(victim)
    # the list is walked as it was when thawing first ran Python code
    assert result == [1, {key: 1 for key in inner}, [3], 4] and victim == []


def test_no_reference_or_object_growth():
    shared = Opaque()
    value = freeze({"a": [shared, {"b": (shared,)}], "c": frozenset({1}), (1, 2): shared})

    def run():
        for _ in range(200):
            thaw(value)
            thaw([value, {"k": value}])

    run()
    gc.collect()
    refcount, objects = sys.getrefcount(shared), len(gc.get_objects())
    run()
    gc.collect()
    assert sys.getrefcount(shared) == refcount and len(gc.get_objects()) <= objects + 10


CHILD = r"""
import gc, sys
from quartz_kit.frozen import FrozenDict, thaw

depth = 200_000
chains = {}
x = FrozenDict()
for _ in range(depth):
    x = FrozenDict({"a": x})
chains["mappings"] = x
t = ()
for _ in range(depth):
    t = (t,)
chains["tuples"] = t
l = []
for _ in range(depth):
    l = [l]
chains["lists"] = l
for name, chain in chains.items():
    try:
        thaw(chain)
    except RecursionError:
        print(name, "RecursionError")

class Probe:
    # Thawing a dict subclass hashes its keys: Python code that must not see a
    # list being filled.
    def __hash__(self):
        for o in gc.get_objects():
            if type(o) is list:
                list(o)
        return 1

class Plain(dict):
    pass

d = Plain()
d[Probe()] = (1,)
thaw([1, d, (2, d), [d, 3]])
print("hidden ok")
"""


def test_deep_nesting_raises_recursion_error_and_partial_lists_stay_hidden():
    result = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "mappings RecursionError",
        "tuples RecursionError",
        "lists RecursionError",
        "hidden ok",
    ]


RUNAWAY_CHILD = r"""
import itertools, os, resource, sys
from quartz_kit.frozen import FrozenDict, thaw

if not os.environ.get("QK_SANITIZED"):  # the sanitizer runtime needs the address space
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
counter = itertools.count()

class Shifty:
    # A different hash on every call: a second insertion of the key would add a
    # new entry instead of replacing the first.
    def __hash__(self):
        return next(counter)

    def __eq__(self, other):
        return self is other

class Plain(dict):
    pass

key = Shifty()
plain = Plain()
plain[key] = [1]
inputs = {
    "dict": {key: [1]},
    "dict subclass": plain,
    "FrozenDict": FrozenDict([(key, [1])]),
    "nested": [{"a": {key: ({key: [2]},)}}],
}
for name, value in inputs.items():
    result = thaw(value)
    print(name, repr(result).replace(repr(key), "K"))
"""


def test_a_key_whose_hash_changes_is_hashed_at_most_once():
    result = subprocess.run([sys.executable, "-c", RUNAWAY_CHILD], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == [
        "dict {K: [1]}",
        "dict subclass {K: [1]}",
        "FrozenDict {K: [1]}",
        "nested [{'a': {K: [{K: [2]}]}}]",
    ]


@pytest.mark.parametrize("kind", [dict, Plain, FrozenDict])
def test_each_key_is_hashed_once(kind):
    class Counted:
        hashes = 0

        def __hash__(self):
            Counted.hashes += 1
            return 7

    keys = [Counted() for _ in range(5)]
    source = kind([(k, (i,)) for i, k in enumerate(keys)])
    Counted.hashes = 0
    result = thaw(source)
    assert list(result) == keys and list(result.values()) == [[i] for i in range(5)]
    assert Counted.hashes <= len(keys)


class Meddler:
    """A key whose hashing changes the containers it can reach."""

    targets: list = []

    def __hash__(self):
        for target in Meddler.targets:
            if isinstance(target, dict):
                target["c"] = "changed"
                target[object()] = (0,)
            else:
                target[-1] = "changed"
                target.append((0,))
        return 1


@pytest.mark.parametrize("container", ["list", "dict", "dict subclass"])
@pytest.mark.parametrize("operation", [thaw, freeze])
def test_input_changed_while_walked_is_walked_as_it_was(container, operation):
    key = Meddler()
    inner = Plain()
    inner[key] = 1
    # Freezing hashes the elements of a set, thawing the keys of a dict subclass.
    meddling = inner if operation is thaw else {key}
    if container == "list":
        source = [meddling, (1,), "c"]
    elif container == "dict":
        source = {"a": meddling, "b": (1,), "c": "c"}
    else:
        source = Plain(a=meddling, b=(1,), c="c")
    expected = operation(source)  # nothing meddles yet
    Meddler.targets = [source]
    try:
        result = operation(source)
    finally:
        Meddler.targets = []
    assert result == expected


def test_a_set_changed_while_frozen_is_walked_as_it_was():
    source = set()
    armed = False

    class Grower:
        def __hash__(self):
            if armed:
                source.add(len(source) + 1000)  # hashing into the frozenset grows the source
            return 0

    grower = Grower()
    source.update([grower, 1, 2, 3])
    armed = True
    assert freeze(source) == frozenset([grower, 1, 2, 3]) and len(source) > 4
