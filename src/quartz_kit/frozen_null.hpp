// quartz_kit.frozen: NullFrozenDict, the sentinel mapping, with its own native
// method table and type object.
#pragma once

#include "frozen_dict_type.hpp"

namespace {

// Declared ahead because the listing functions and `null_compute_hash` take these wrappers'
// addresses before the macros and the definition below produce them.
PyObject* py_null_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_null_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_null_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_null_compute_hash(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The listings are module globals looked up at every call, so rebinding
// one of them in the module changes what the listing returns.
PyObject* null_listing(FrozenDictObject* self, int skip_dispatch, PyObject* name, void* py_method, PyObject* global,
                       const char* where) noexcept {
    // When `dispatch` reports nonzero, `result` is whatever it set, null meaning an error. Only a
    // zero report falls back to the module global.
    PyObject* result;
    int found = dispatch(self, skip_dispatch, name, py_method, nullptr, 0, &result);
    if (!found) result = qk::lookup_global(record, global);
    return result ? result : qk::fail(where);
}

// `keys` falls back to the global named `NULL_TUPLE`, `values` to `NONE_TUPLE` and `items` to
// `NONE_ITEMS_TUPLE`.
PyObject* null_keys(FrozenDictObject* self, int skip_dispatch) noexcept {
    return null_listing(self, skip_dispatch, names.keys, native_address(py_null_keys), names.NULL_TUPLE,
                        "quartz_kit.frozen.NullFrozenDict.keys");
}

PyObject* null_values(FrozenDictObject* self, int skip_dispatch) noexcept {
    return null_listing(self, skip_dispatch, names.values, native_address(py_null_values), names.NONE_TUPLE,
                        "quartz_kit.frozen.NullFrozenDict.values");
}

PyObject* null_items(FrozenDictObject* self, int skip_dispatch) noexcept {
    return null_listing(self, skip_dispatch, names.items, native_address(py_null_items), names.NONE_ITEMS_TUPLE,
                        "quartz_kit.frozen.NullFrozenDict.items");
}

// Shared by `null_compute_hash` and `null_hash`, so both raise the same NotImplementedError.
void raise_no_hashing() noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "NullFrozenDict does not support hashing");
}

// Failure is reported as 0 with an exception set. A positive `dispatch` converts the override's
// result to a long. A negative one gives -1, which, with its pending error, becomes that failure.
// Without an override the hash always fails.
qk::native_long null_compute_hash(FrozenDictObject* self, int skip_dispatch) noexcept {
    PyObject* raw;
    int found =
        dispatch(self, skip_dispatch, names._compute_hash, native_address(py_null_compute_hash), nullptr, 0, &raw);
    if (found) {
        Ref result = Ref::steal(raw);
        qk::native_long h = found > 0 ? qk::to_long(result.get()) : -1;
        if (h == -1 && PyErr_Occurred())
            return qk::fail_as<qk::native_long>(0, "quartz_kit.frozen.NullFrozenDict._compute_hash");
        return h;
    }
    raise_no_hashing();
    return qk::fail_as<qk::native_long>(0, "quartz_kit.frozen.NullFrozenDict._compute_hash");
}

// Reuses FrozenDict's functions except the three listings, and adds `null_compute_hash` after the
// base table.
NullFrozenDictVTable null_frozen_dict_vtable = {
    {fd_lookup, fd_get, null_keys, null_values, null_items, fd_has_key, fd_get_hash, fd_equals, fd_differs},
    null_compute_hash,
};

// These expand to the fastcall wrappers declared above; the macro is undefined after its last use.
QK_LISTING_METHOD(py_null_keys, null_keys, "keys", "quartz_kit.frozen.NullFrozenDict.keys")
QK_LISTING_METHOD(py_null_values, null_values, "values", "quartz_kit.frozen.NullFrozenDict.values")
QK_LISTING_METHOD(py_null_items, null_items, "items", "quartz_kit.frozen.NullFrozenDict.items")
#undef QK_LISTING_METHOD

PyObject* py_null_compute_hash(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (qk::check_no_args("_compute_hash", nargs, kwnames)) {
        // Passing 1 as `skip_dispatch` computes the native hash without looking for an override
        // again.
        qk::native_long h = null_compute_hash(as_frozen_dict(self), 1);
        // Only 0 together with a pending exception means failure; any other value, -1 included, is
        // returned as an int.
        if (!(h == 0 && PyErr_Occurred())) return qk::from_long(h);
    }
    return qk::fail("quartz_kit.frozen.NullFrozenDict._compute_hash");
}

PyObject* null_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* self = fd_new(type, args, kwds);
    // Built as a FrozenDict, then pointed at the null vtable so native calls reach the null
    // functions.
    if (self) as_frozen_dict(self)->vtab = &null_frozen_dict_vtable.base;
    return self;
}

// Runs again on every __init__ call, returning the hash record to unset.
int null_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    if (!qk::check_no_args_tuple("__init__", args, kwds))
        return qk::fail_as(-1, "quartz_kit.frozen.NullFrozenDict.__init__");
    FrozenDictObject* fd = as_frozen_dict(self);
    // The hash record is reset before new data is built, so a repeated `__init__` never keeps a
    // hash of the old data.
    init_hash_record(fd->hash, qk::hash_not_set);
    Ref data = Ref::steal(PyDict_New());
    if (data) fd->base.flag = 0;
    // The data is one entry, the module global `NULL_KEY` mapped to None.
    Ref key = Ref::steal(data ? qk::lookup_global(record, names.NULL_KEY) : nullptr);
    if (!key || PyDict_SetItem(data.get(), key.get(), Py_None) < 0)
        return qk::fail_as(-1, "quartz_kit.frozen.NullFrozenDict.__init__");
    fd->key_kinds = 0;  // the data no longer matches the key set
    // Py_XSETREF stores the new dict and then drops the previous one, so each repeated `__init__`
    // replaces the data.
    Py_XSETREF(fd->hash.data, data.release());
    return 0;
}

// `key in x` is always False, whatever the stored data holds.
int null_contains(PyObject*, PyObject*) noexcept { return 0; }

// Every lookup gives None instead of raising KeyError.
PyObject* null_subscript(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

Py_hash_t null_hash(PyObject*) noexcept {
    raise_no_hashing();
    // -1 is the error return of a `tp_hash` slot.
    return qk::fail_as<Py_hash_t>(-1, "quartz_kit.frozen.NullFrozenDict.__hash__");
}

// == looks at the other object's real type only; != asks the instance's own
// __eq__ (a subclass's override included) and negates its truth value.
PyObject* null_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    // True exactly when `other` is a NullFrozenDict or a subclass instance; no contents are
    // compared. Ordering comparisons return NotImplemented, leaving Python to try the reflected
    // operation.
    if (op == Py_EQ) return PyBool_FromLong(PyType_IsSubtype(Py_TYPE(other), &NullFrozenDict_Type));
    if (op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // An error from `__eq__` or from its truth test fails the comparison.
    Ref equal = Ref::steal(PyObject_CallMethodOneArg(self, names.eq, other));
    int truth = equal ? PyObject_IsTrue(equal.get()) : -1;
    if (truth < 0) return qk::fail("quartz_kit.frozen.NullFrozenDict.__ne__");
    return PyBool_FromLong(!truth);
}

PyObject* null_repr(PyObject* self) noexcept {
    Ref name = Ref::steal(class_name(self));
    // The output is the class's name followed by "()", so a subclass shows its own name.
    PyObject* result = name ? PyUnicode_FromFormat("%U()", name.get()) : nullptr;
    return result ? result : qk::fail("quartz_kit.frozen.NullFrozenDict.__repr__");
}

// Replaces the listings and publishes `_compute_hash`; the other methods are found on FrozenDict
// through the base type.
PyMethodDef null_methods[] = {
    {"keys", qk::as_method(py_null_keys), METH_FASTCALL | METH_KEYWORDS,
     "keys($self, /)\n--\n\nNullFrozenDict.keys(self)"},
    {"values", qk::as_method(py_null_values), METH_FASTCALL | METH_KEYWORDS,
     "values($self, /)\n--\n\nNullFrozenDict.values(self)"},
    {"items", qk::as_method(py_null_items), METH_FASTCALL | METH_KEYWORDS,
     "items($self, /)\n--\n\nNullFrozenDict.items(self)"},
    {"_compute_hash", qk::as_method(py_null_compute_hash), METH_FASTCALL | METH_KEYWORDS,
     "_compute_hash($self, /)\n--\n\nNullFrozenDict._compute_hash(self) -> long"},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods null_as_mapping = {
    .mp_length = fd_length,
    .mp_subscript = null_subscript,
    .mp_ass_subscript = nullptr,
};

PySequenceMethods null_as_sequence = {
    .sq_length = nullptr,
    .sq_concat = nullptr,
    .sq_repeat = nullptr,
    .sq_item = fd_sq_item,
    .was_sq_slice = nullptr,
    .sq_ass_item = nullptr,
    .was_sq_ass_slice = nullptr,
    .sq_contains = null_contains,
};

// No number or getset table is given here: `|` and the attributes are reached through FrozenDict,
// the base type.
PyTypeObject NullFrozenDict_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.frozen.NullFrozenDict",
    .tp_basicsize = sizeof(FrozenDictObject),
    .tp_itemsize = 0,
    .tp_dealloc = fd_dealloc,
    .tp_repr = null_repr,
    .tp_as_sequence = &null_as_sequence,
    .tp_as_mapping = &null_as_mapping,
    .tp_hash = null_hash,
    .tp_str = fd_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "NullFrozenDict()\n--\n\nNullFrozenDict()",
    .tp_traverse = fd_traverse,
    .tp_clear = fd_clear,
    .tp_richcompare = null_richcompare,
    .tp_iter = fd_iter,
    .tp_methods = null_methods,
    .tp_base = &FrozenDict_Type,
    .tp_init = null_init,
    .tp_new = null_new,
    .tp_free = PyObject_GC_Del,
};

}  // namespace
