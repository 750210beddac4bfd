// quartz_kit.frozen: FrozenDict's type object and the tables of methods,
// attributes and protocol slots it publishes.
#pragma once

#include "frozen_derive.hpp"

namespace {

// Read-only attributes: each entry has a getter and a null setter, so assigning to `_keys` and the
// others raises AttributeError. The all-null entry ends the table.
PyGetSetDef fd_getset[] = {
    {"_fast_keys", get_fast_keys, nullptr, nullptr, nullptr},
    {"_keys", get_keys, nullptr, nullptr, nullptr},
    {"_values", get_values, nullptr, nullptr, nullptr},
    {"_items", get_items, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each entry is called with METH_FASTCALL | METH_KEYWORDS, so its wrapper gets the argument
// vector, its count and the keyword names, and parses them itself. The text before "\n--\n\n"
// becomes `__text_signature__` for inspect. `fromkeys` is a class method and receives the type.
// `__class_getitem__` makes `FrozenDict[K, V]` return a generic alias. The all-null entry ends the
// table.
PyMethodDef fd_methods[] = {
    {"get", qk::as_method(py_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, /, key, default=None)\n--\n\nFrozenDict.get(self, key, default=None)"},
    {"keys", qk::as_method(py_keys), METH_FASTCALL | METH_KEYWORDS, "keys($self, /)\n--\n\nFrozenDict.keys(self)"},
    {"values", qk::as_method(py_values), METH_FASTCALL | METH_KEYWORDS,
     "values($self, /)\n--\n\nFrozenDict.values(self)"},
    {"items", qk::as_method(py_items), METH_FASTCALL | METH_KEYWORDS, "items($self, /)\n--\n\nFrozenDict.items(self)"},
    {"get_hash", qk::as_method(py_get_hash), METH_FASTCALL | METH_KEYWORDS,
     "get_hash($self, /)\n--\n\nFrozenDict.get_hash(self) -> long"},
    {"fromkeys", qk::as_method(py_fromkeys), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "fromkeys($type, /, iterable, value=None)\n--\n\n"
     "A new mapping of the keys of `iterable` to `value` (frozen once); a subclass gets its own type."},
    {"copy", qk::as_method(py_copy), METH_FASTCALL | METH_KEYWORDS,
     "copy($self, /)\n--\n\nThe mapping itself (it is immutable); for a subclass, a new instance of it."},
    {"set", qk::as_method(py_set), METH_FASTCALL | METH_KEYWORDS,
     "set($self, /, key, value)\n--\n\nA new FrozenDict with `key` mapped to `value` (frozen); this one is unchanged."},
    {"delete", qk::as_method(py_delete), METH_FASTCALL | METH_KEYWORDS,
     "delete($self, /, key)\n--\n\nA new FrozenDict without `key`; KeyError when `key` is absent."},
    {"update", qk::as_method(py_update), METH_FASTCALL | METH_KEYWORDS,
     "update($self, /, other)\n--\n\n"
     "A new FrozenDict with the entries of a mapping or of an iterable of pairs added, replacing equal keys."},
    {"__reversed__", qk::as_method(py_reversed), METH_FASTCALL | METH_KEYWORDS,
     "__reversed__($self, /)\n--\n\nAn iterator over the keys in reverse order."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "__class_getitem__($cls, item, /)\n--\n\nSee PEP 585."},
    {nullptr, nullptr, 0, nullptr},
};

// With no `mp_ass_subscript`, `d[key] = v` and `del d[key]` raise TypeError; reads through
// `d[key]` go to `fd_subscript`, and `len()` goes to `fd_length`.
PyMappingMethods fd_as_mapping = {
    .mp_length = fd_length,
    .mp_subscript = fd_subscript,
    .mp_ass_subscript = nullptr,
};

// Only item access and `in` are filled here; `sq_length` stays null because `len()` is already
// answered by the mapping slot.
PySequenceMethods fd_as_sequence = {
    .sq_length = nullptr,
    .sq_concat = nullptr,
    .sq_repeat = nullptr,
    .sq_item = fd_sq_item,
    .was_sq_slice = nullptr,
    .sq_ass_item = nullptr,
    .was_sq_ass_slice = nullptr,
    .sq_contains = fd_contains,
};

// Only `nb_or` is set, so `a | b` calls `fd_or`; without an in-place slot, `a |= b` falls back to
// `|` and rebinds `a` to the result.
PyNumberMethods fd_as_number = {.nb_or = fd_or};

// The metatype is left null in the header for PyType_Ready to fill. Py_TPFLAGS_HAVE_GC,
// `fd_traverse`, `fd_clear` and `PyObject_GC_Del` work together: instances are collector-tracked
// allocations whose references the collector can follow and break. Py_TPFLAGS_BASETYPE allows
// subclasses such as NullFrozenDict. `tp_vectorcall` answers calls to the type itself.
PyTypeObject FrozenDict_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.frozen.FrozenDict",
    .tp_basicsize = sizeof(FrozenDictObject),
    .tp_itemsize = 0,
    .tp_dealloc = fd_dealloc,
    .tp_repr = fd_repr,
    .tp_as_number = &fd_as_number,
    .tp_as_sequence = &fd_as_sequence,
    .tp_as_mapping = &fd_as_mapping,
    .tp_hash = fd_hash,
    .tp_str = fd_str,
    // A mapping for `match` statements' mapping patterns (inherited).
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MAPPING,
    .tp_doc = "FrozenDict(data=None)\n--\n\nFrozenDict(data=None)",
    .tp_traverse = fd_traverse,
    .tp_clear = fd_clear,
    .tp_richcompare = fd_richcompare,
    .tp_iter = fd_iter,
    .tp_methods = fd_methods,
    .tp_getset = fd_getset,
    .tp_base = nullptr,  // BasicHashable, set in type set-up
    .tp_init = fd_init,
    .tp_new = fd_new,
    .tp_free = PyObject_GC_Del,
    .tp_vectorcall = fd_vectorcall,
};

}  // namespace
