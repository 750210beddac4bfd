"""quartz_kit.frozen: FrozenDict construction from dicts, mappings and pairs."""

import collections

import pytest
from frozen_support import entry_names

from quartz_kit.frozen import FrozenDict, freeze


class Pair:
    """Iterable into its items, for the iteration path of unpacking."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize(
    "data, expected",
    [
        (None, {}),
        ({}, {}),
        ({"a": [1], "b": {"c": 2}}, {"a": (1,), "b": FrozenDict({"c": 2})}),
        ([("a", 1), ("a", 2)], {"a": 2}),
        ((("a", 1), ["b", [2]]), {"a": 1, "b": (2,)}),
        (["ab", "cd"], {"a": "b", "c": "d"}),
        ([Pair("k", "v")], {"k": "v"}),
        (iter([("x", {1})]), {"x": frozenset({1})}),
        (FrozenDict({"ab": 1}), {"a": "b"}),  # iterates the keys
        (collections.OrderedDict([("b", 1), ("a", 2)]), {"b": 1, "a": 2}),
    ],
    ids=repr,
)
def test_construction(data, expected):
    x = FrozenDict(data) if data is not None else FrozenDict()
    assert dict(x.items()) == expected
    assert list(x) == list(expected)
    assert len(x) == len(expected) and bool(x) == bool(expected)
    assert FrozenDict(data=x.items()) == x


@pytest.mark.parametrize(
    "data, error, message",
    [
        ([("a", 1, 2)], ValueError, r"^too many values to unpack \(expected 2\)$"),
        ([["a"]], ValueError, r"^need more than 1 value to unpack$"),
        ([()], ValueError, r"^need more than 0 values to unpack$"),
        (["abc"], ValueError, r"^too many values to unpack \(expected 2\)$"),
        (["a"], ValueError, r"^need more than 1 value to unpack$"),
        ([Pair()], ValueError, r"^need more than 0 values to unpack$"),
        ([1], TypeError, r"'int' object is not iterable"),
        (5, TypeError, r"'int' object is not iterable"),
        ([([], 1)], TypeError, r"unhashable type: 'list'"),
        ([("a", 1), ({}, 2)], TypeError, r"unhashable type: 'dict'"),
    ],
    ids=repr,
)
def test_bad_construction_input(data, error, message):
    with pytest.raises(error, match=message) as info:
        FrozenDict(data)
    assert "quartz_kit.frozen.FrozenDict.__cinit__" in entry_names(info)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2), {}, r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"),
        ((), {"x": 1}, r"^__cinit__\(\) got an unexpected keyword argument 'x'$"),
        (({},), {"data": {}}, r"^__cinit__\(\) got multiple values for keyword argument 'data'$"),
    ],
)
def test_construction_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        FrozenDict(*args, **kwargs)


def test_init_accepts_data_and_changes_nothing():
    x = FrozenDict({"a": 1})
    h = hash(x)
    assert x.__init__({"b": 2}) is None
    assert x.__init__(data=None) is None
    assert dict(x.items()) == {"a": 1} and hash(x) == h
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 1 positional argument \(2 given\)$"):
        x.__init__(1, 2)


def test_keys_are_stored_unfrozen_values_frozen():
    key = (1, 2)
    x = FrozenDict([(key, [1, {2}])])
    assert next(iter(x)) is key
    assert x[key] == (1, frozenset({2}))


def test_iteration_errors_mid_input_propagate():
    def pairs():
        yield ("a", 1)
        raise KeyError("from the generator")

    with pytest.raises(KeyError, match="from the generator"):
        FrozenDict(pairs())


def test_input_list_changed_by_key_hashing():
    items = []

    class Clearing:
        def __hash__(self):
            items.clear()
            return 1

    items.extend([("a", 1), (Clearing(), 2), ("c", 3)])
    x = FrozenDict(items)
    assert len(x) == 2 and x["a"] == 1


class Recorder:
    """Keys and values that log when freezing or hashing touches them."""

    def __init__(self):
        self.log = []

    def key(self, name):
        log = self.log

        class Key:
            def __hash__(self):
                log.append(("hash", name))
                return hash(name)

            def __eq__(self, other):
                return self is other

        return Key()

    def value(self, name):
        log = self.log

        class Value:
            @property
            def __class__(self):
                log.append(("freeze", name))
                return Value

        return Value()


def test_dict_input_is_frozen_twice_in_order():
    r = Recorder()
    k0, k1 = r.key(0), r.key(1)
    data = {k0: r.value(0), k1: r.value(1)}
    r.log.clear()
    FrozenDict(data)
    assert r.log == [
        ("freeze", 0),
        ("freeze", 1),  # the pairs
        ("hash", 0),
        ("freeze", 0),
        ("hash", 0),  # key set, value, data dict
        ("hash", 1),
        ("freeze", 1),
        ("hash", 1),
    ]


def test_pairs_of_plain_and_other_keys_keep_the_order_of_calls():
    """The key set of plain keys is made late, from the data dict; the first other key
    still meets a set of every key before it, with its calls in the order of the pairs."""
    r = Recorder()
    k1 = r.key(1)
    values = [r.value(i) for i in range(3)]
    r.log.clear()
    x = FrozenDict([("a", values[0]), (k1, values[1]), ("b", values[2])])
    assert r.log == [("freeze", 0), ("hash", 1), ("freeze", 1), ("hash", 1), ("freeze", 2)]
    assert list(x) == ["a", k1, "b"] and x._fast_keys == {"a", k1, "b"}


@pytest.mark.parametrize(
    "call",
    [FrozenDict, lambda *a, **k: type.__call__(FrozenDict, *a, **k)],
    ids=["FrozenDict(...)", "type.__call__(FrozenDict, ...)"],
)
def test_both_call_routes_construct_alike(call):
    assert call({"a": [1]}) == call(data=[("a", (1,))]) == FrozenDict({"a": (1,)})
    assert len(call()) == 0 and len(call(None)) == 0
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"):
        call(1, 2)
    with pytest.raises(TypeError, match=r"^__cinit__\(\) got an unexpected keyword argument 'x'$"):
        call(x=1)
    with pytest.raises(ValueError, match="too many values") as info:
        call([(1, 2, 3)])
    assert "quartz_kit.frozen.FrozenDict.__cinit__" in entry_names(info)


PARTIAL_TUPLES_SCRIPT = r"""
import gc
from quartz_kit.frozen import freeze

class Probe:
    @property
    def __class__(self):
        for o in gc.get_objects():  # a tuple being filled must not be among them
            if type(o) is tuple:
                list(o)
        return Probe

freeze([1, "a", Probe(), 2, [3, Probe()], (Probe(), 4), {"k": Probe(), "l": [Probe()]}])
freeze(({"k": Probe()}, [1.5, Probe()]))
print("ok")
"""


def test_tuples_being_filled_are_hidden_from_python_code():
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-c", PARTIAL_TUPLES_SCRIPT], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, "ok\n"), result.stderr


@pytest.mark.parametrize(
    "build, freezes",
    [
        (lambda v: FrozenDict({"a": v[0], "b": v[1]}), 2),
        (lambda v: freeze({"a": v[0], "b": v[1]}), 2),
        (lambda v: freeze({"a": [v[0]], "b": (v[1],)}), 2),
        (lambda v: FrozenDict([("a", v[0]), ("b", v[1])]), 1),
        (lambda v: FrozenDict(collections.OrderedDict(a=v[0], b=v[1])), 2),
    ],
)
def test_values_are_frozen_as_often_as_the_rules_say(build, freezes):
    r = Recorder()
    values = [r.value(0), r.value(1)]
    build(values)
    assert r.log == [("freeze", 0), ("freeze", 1)] * freezes


def test_dict_input_values_are_equal_to_a_single_freezing():
    data = {"t": (1, [2, (3, {4})]), "l": [[]], "d": {"x": (1,)}, "s": {1}}
    x = FrozenDict(data)
    assert x == FrozenDict(list(freeze(data).items()))
    assert type(x["d"]) is FrozenDict and x["t"] == (1, (2, (3, frozenset({4}))))
