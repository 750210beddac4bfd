// quartz_kit.frozen: thawing (c_thaw), the plain, mutable equivalent of a
// frozen value; it shares freezing's sequence builder.
#pragma once

#include "frozen_freeze.hpp"

namespace {

// c_thaw decides by the first rule that applies:
//   primitive                              the value itself
//   NullFrozenDict (or subclass)           the value itself: a sentinel, with no plain equivalent
//   FrozenDict (or subclass), dict (or     a new dict of its entries (as stored, in order), keys as
//     subclass)                            they are, values thawed
//   tuple, list (or subclasses)            a new list of the items thawed
//   frozenset, set (or subclasses)         a new set of the same elements
//   anything else                          the value itself
// Keys and set elements stay as they are: thawed, a tuple would become an
// unhashable list. So freeze(thaw(x)) == x for every result x of freeze.
// Containers are read from their own storage, as freeze reads them.

PyObject* c_thaw(PyObject* obj) noexcept;

// {key: c_thaw(value)} over the entries of the dict `d` (a dict's own storage,
// or a FrozenDict's data), each key hashed at most once: a key whose hash
// differs from call to call must not be entered twice. `kinds` are those of
// the keys (mapping_kinds; 0 when unknown or not plain).
//
// Compatible plain keys hash alike every time and run no Python code, so an
// exact dict of them is copied with its stored hashes and the copy's values
// are replaced in place (which keeps its layout); the walk is bounded by the
// size and cannot be lengthened by what thawing runs. Any other dict is walked
// from a snapshot and its entries entered once each into a new dict.
PyObject* thaw_mapping(PyObject* d, int32_t kinds) noexcept {
    if (!d) return PyDict_New();
    if (kinds && PyDict_CheckExact(d)) {
        Ref out = Ref::steal(PyDict_Copy(d));
        if (!out) return nullptr;
        Py_ssize_t pos = 0, left = PyDict_GET_SIZE(out.get());
        PyObject *key, *value;
        while (left-- > 0 && PyDict_Next(out.get(), &pos, &key, &value)) {
            if (is_primitive_value(value)) continue;
            Ref k = Ref::borrow(key);
            Ref v = Ref::borrow(value);
            Ref thawed = Ref::steal(c_thaw(v.get()));
            if (!thawed) return nullptr;
            if (thawed.get() != v.get() && PyDict_SetItem(out.get(), k.get(), thawed.get()) < 0) return nullptr;
        }
        return out.release();
    }
    Ref entries = Ref::steal(dict_snapshot(d));
    Ref out = Ref::steal(entries ? PyDict_New() : nullptr);
    if (!out) return nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(entries.get()); i < n; i += 2) {
        PyObject* value = PyTuple_GET_ITEM(entries.get(), i + 1);
        Ref thawed = Ref::steal(is_primitive_value(value) ? Py_NewRef(value) : c_thaw(value));
        if (!thawed || PyDict_SetItem(out.get(), PyTuple_GET_ITEM(entries.get(), i), thawed.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* thaw_dict(PyObject* d) noexcept { return thaw_mapping(d, PyDict_CheckExact(d) ? dict_shape(d).kinds : 0); }

// A new list of the thawed items of a tuple or list (a list is walked as
// freezing walks it, convert_list_items).
PyObject* thaw_sequence(PyObject* seq) noexcept {
    Py_ssize_t n = Py_SIZE(seq);
    SequenceBuilder<true> out(n);
    if (!out) return nullptr;
    if (PyList_Check(seq)) {
        Py_ssize_t filled = convert_list_items(out, seq, n, c_thaw);
        return filled < 0 ? nullptr : out.finish(filled);
    }
    for (Py_ssize_t i = 0; i < n; ++i)  // the tuple keeps its items alive
        if (!out.convert_into(i, PyTuple_GET_ITEM(seq, i), c_thaw)) return nullptr;
    return out.finish(n);
}

PyObject* c_thaw(PyObject* obj) noexcept {
    if (is_primitive_value(obj)) return Py_NewRef(obj);
    PyTypeObject* tp = Py_TYPE(obj);
    enum { MAPPING, FROZEN_MAPPING, SEQUENCE, SET } kind;
    if (PyType_HasFeature(tp, Py_TPFLAGS_TUPLE_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS))
        kind = SEQUENCE;
    else if (PyType_HasFeature(tp, Py_TPFLAGS_DICT_SUBCLASS))
        kind = MAPPING;
    else if (PyAnySet_Check(obj))
        kind = SET;
    else if (PyObject_TypeCheck(obj, &FrozenDict_Type) && !PyObject_TypeCheck(obj, &NullFrozenDict_Type))
        kind = FROZEN_MAPPING;
    else
        return Py_NewRef(obj);
    qk::NestingGuard nesting;
    if (!nesting.enter(" while thawing an object")) return qk::fail("quartz_kit.frozen.c_thaw");
    PyObject* result;
    switch (kind) {
        case MAPPING:
            result = thaw_dict(obj);
            break;
        case FROZEN_MAPPING: {
            Ref data = Ref::borrow(as_frozen_dict(obj)->hash.data);
            result = thaw_mapping(data.get(), as_frozen_dict(obj)->key_kinds);
            break;
        }
        case SEQUENCE:
            result = thaw_sequence(obj);
            break;
        default:
            result = PySet_New(obj);
            break;
    }
    return result ? result : qk::fail("quartz_kit.frozen.c_thaw");
}

}  // namespace
