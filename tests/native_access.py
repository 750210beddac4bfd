"""ctypes access to the package's native interfaces (capsules, method tables, instance layouts), shared by the tests."""

import ctypes

from quartz_kit.common import _native_long_bits

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_name(capsule):
    """The capsule's name as bytes, or None for a name-less capsule."""
    return _get_name(capsule)


def capsule_pointer(capsule, name):
    """The capsule's pointer as an int; `name` (bytes or None) must match the capsule's."""
    return _get_pointer(capsule, name)


# --- instance layouts and method tables ----------------------------------------

WORD = ctypes.sizeof(ctypes.c_void_p)
HEADER = object.__basicsize__
SIZE_NOT_SET = 2 ** (8 * ctypes.sizeof(ctypes.c_size_t)) - 1  # the unset slot index of the native cores
NATIVE_LONG = ctypes.c_int64 if _native_long_bits == 64 else ctypes.c_int32


def method_table(cls, count):
    """The first `count` entries of the native method table of `cls` (its name-less `__pyx_vtable__` capsule)."""
    capsule = vars(cls)["__pyx_vtable__"]
    assert capsule_name(capsule) is None
    return (ctypes.c_void_p * count).from_address(capsule_pointer(capsule, None))


def bind_slots(cls, slots):
    """{name: callable} for the table of `cls`, from (name, restype, argtypes after self) in slot order."""
    table = method_table(cls, len(slots))
    bound = {}
    for address, (name, restype, argtypes) in zip(table, slots):
        assert address, name
        bound[name] = ctypes.PYFUNCTYPE(restype, ctypes.py_object, *argtypes)(address)
    return bound


PY_TYPE_OBJECT_FIELDS = [
    "ob_refcnt", "ob_type", "ob_size", "tp_name", "tp_basicsize", "tp_itemsize", "tp_dealloc",
    "tp_vectorcall_offset", "tp_getattr", "tp_setattr", "tp_as_async", "tp_repr", "tp_as_number",
    "tp_as_sequence", "tp_as_mapping", "tp_hash", "tp_call", "tp_str", "tp_getattro",
    "tp_setattro", "tp_as_buffer", "tp_flags", "tp_doc", "tp_traverse", "tp_clear",
]  # fmt: skip


def type_slot(cls, field):
    """A word of the type object of `cls` (a slot address or a number), checked against what Python reports."""
    words = (ctypes.c_ssize_t * len(PY_TYPE_OBJECT_FIELDS)).from_address(id(cls))
    assert words[PY_TYPE_OBJECT_FIELDS.index("tp_basicsize")] == cls.__basicsize__
    assert words[PY_TYPE_OBJECT_FIELDS.index("tp_flags")] == cls.__flags__
    return words[PY_TYPE_OBJECT_FIELDS.index(field)]


class FrozenDictRecord(ctypes.Structure):
    """The instance record of FrozenDict, as native code of other extensions reads it."""

    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("reserved", ctypes.c_int32),
        ("flag", ctypes.c_int32),
        ("vtab", ctypes.c_void_p),
        ("cached_hash", NATIVE_LONG),
        ("size", ctypes.c_ssize_t),
        ("hash_getter", ctypes.c_void_p),
        ("hash_compute", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("_fast_keys", ctypes.c_void_p),
        ("_keys", ctypes.c_void_p),
        ("_values", ctypes.c_void_p),
        ("_items", ctypes.c_void_p),
        ("key_kinds", ctypes.c_int32),
    ]


def native_field(x, name):
    """The object a field of x's FrozenDict record points to, read without calling into x."""
    return ctypes.cast(getattr(FrozenDictRecord.from_address(id(x)), name), ctypes.py_object).value


# A SimpooQueue: the object header, the method-table pointer, then the storage
# record (all size_t words but `nodes`, the slot array's address).
QUEUE_STORAGE_FIELDS = ("nodes", "capacity", "size", "free", "head", "tail")


def queue_storage(q):
    """The storage record of a SimpooQueue as {field: int}."""
    values = (ctypes.c_size_t * len(QUEUE_STORAGE_FIELDS)).from_address(id(q) + HEADER + WORD)
    return dict(zip(QUEUE_STORAGE_FIELDS, values))
