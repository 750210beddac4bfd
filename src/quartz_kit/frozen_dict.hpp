// quartz_kit.frozen: FrozenDict's behaviour: its native method table (get, the
// listings, the hash, equality), the Python-facing methods and slots built on
// it, and its life cycle (repr, traversal, clearing, deallocation).
#pragma once

#include "frozen_construct.hpp"

namespace {

PyObject* py_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_get_hash(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// Runs a Python-level override of `name` when the instance may carry one
// (qk::dispatch on the instance as an object).
inline int dispatch(FrozenDictObject* self, int skip_dispatch, PyObject* name, void* py_method, PyObject* const* args,
                    size_t nargs, PyObject** result) noexcept {
    return qk::dispatch(as_object(self), skip_dispatch, name, py_method, args, nargs, result);
}

// Membership in the key set: 1 or 0, -1 with an exception set. A cleared
// instance has no key set and no keys.
int key_set_contains(FrozenDictObject* self, PyObject* key) noexcept {
    PyObject* keys = self->_fast_keys;
    if (keys == Py_None) return 0;
    QK_ASSERT(PySet_CheckExact(keys));
    return PySet_Contains(keys, key);
}

// Whether a lookup of `key` may go straight to the data dict: the answer and
// the absence of side effects are then those of the key-set test.
inline bool plain_lookup(FrozenDictObject* self, PyObject* key) noexcept;

// The value of a key that plain_lookup admits, or `deflt`, from one probe of
// the data dict. A plain key's probe cannot fail, so a miss needs no error
// check (a measurable part of a miss: docs/design.md).
inline PyObject* plain_get(FrozenDictObject* self, PyObject* key, PyObject* deflt) noexcept {
    PyObject* value = PyDict_GetItemWithError(self->hash.data, key);
    QK_ASSERT(value || !PyErr_Occurred());
    return Py_NewRef(value ? value : deflt);
}

PyObject* fd_lookup(FrozenDictObject* self, PyObject* key, GetOptArgs* optional_args) noexcept {
    PyObject* deflt = qk::opt_or<PyObject*>(optional_args, Py_None);
    if (plain_lookup(self, key)) return plain_get(self, key, deflt);
    int member = key_set_contains(self, key);
    if (member < 0) return qk::fail("quartz_kit.frozen.FrozenDict._get");
    if (member && self->hash.data) {
        // The probe may run the key's __eq__, which may re-initialise a
        // NullFrozenDict and so replace the dict: hold it meanwhile. That
        // __eq__ may also raise, here rather than in the key set: the error
        // is the caller's answer, not a miss.
        Ref data = Ref::borrow(self->hash.data);
        PyObject* value;
        int found = qk::dict_get(data.get(), key, &value);
        if (found < 0) return qk::fail("quartz_kit.frozen.FrozenDict._get");
        if (found) return value;
    }
    return Py_NewRef(deflt);
}

PyObject* fd_get(FrozenDictObject* self, PyObject* key, int skip_dispatch, GetOptArgs* optional_args) noexcept {
    PyObject* deflt = qk::opt_or<PyObject*>(optional_args, Py_None);
    PyObject* override_result;
    PyObject* args[2] = {key, deflt};
    int found = dispatch(self, skip_dispatch, names.get, native_address(py_get), args, 2, &override_result);
    if (found) return found > 0 ? override_result : qk::fail("quartz_kit.frozen.FrozenDict.get");
    GetOptArgs inner = {1, deflt};
    PyObject* result = self->vtab->_get(self, key, &inner);
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.get");
}

// keys(), values() and items() build their list once and keep it, but hand
// out a new list copied from it each time: the cache never leaves the
// instance, so nothing a caller does with a listing changes the mapping or
// its iteration. Returns the cache (borrowed), null with an exception set.
PyObject* listing_cache(FrozenDictObject* self, PyObject** cache, PyObject* (*build)(PyObject*)) noexcept {
    if (*cache == Py_None) {
        PyObject* list = self->hash.data ? build(self->hash.data) : PyList_New(0);
        if (!list) return nullptr;
        Py_SETREF(*cache, list);
    }
    return *cache;
}

// A new list with the items of `list` (none for None): what leaves the
// instance in place of a cache.
PyObject* list_copy(PyObject* list) noexcept {
    return !list || list == Py_None ? Py_NewRef(Py_None) : PyList_GetSlice(list, 0, PY_SSIZE_T_MAX);
}

// keys(), values() and items(): a Python-level override when there is one,
// otherwise a copy of the listing's cache.
PyObject* listing(FrozenDictObject* self, int skip_dispatch, PyObject* name, void* py_method, PyObject** cache,
                  PyObject* (*build)(PyObject*), const char* where) noexcept {
    PyObject* result;
    if (int found = dispatch(self, skip_dispatch, name, py_method, nullptr, 0, &result))
        return found > 0 ? result : qk::fail(where);
    PyObject* list = listing_cache(self, cache, build);
    result = list ? list_copy(list) : nullptr;
    return result ? result : qk::fail(where);
}

PyObject* fd_keys(FrozenDictObject* self, int skip_dispatch) noexcept {
    return listing(self, skip_dispatch, names.keys, native_address(py_keys), &self->_keys, PyDict_Keys,
                   "quartz_kit.frozen.FrozenDict.keys");
}

PyObject* fd_values(FrozenDictObject* self, int skip_dispatch) noexcept {
    return listing(self, skip_dispatch, names.values, native_address(py_values), &self->_values, PyDict_Values,
                   "quartz_kit.frozen.FrozenDict.values");
}

PyObject* fd_items(FrozenDictObject* self, int skip_dispatch) noexcept {
    return listing(self, skip_dispatch, names.items, native_address(py_items), &self->_items, PyDict_Items,
                   "quartz_kit.frozen.FrozenDict.items");
}

inline bool plain_lookup(FrozenDictObject* self, PyObject* key) noexcept;

// The body of _contains: 1 or 0, or -1 with an exception set and the slot's
// traceback entry added. Ints hash to themselves, so the int keys of a set
// sit in runs of neighbouring slots, and a miss next to a stored key walks
// the set's linear probes through the run; the data dict's probing jumps
// instead. A mapping of int keys therefore answers a plain key from its data
// dict (the same answer, with no side effects: plain_lookup); other keys
// hash at random and keep the set, whose hits are one read shorter.
int has_key(FrozenDictObject* self, PyObject* key) noexcept {
    if (self->key_kinds == (qk::frozen::KEY_PLAIN | qk::frozen::KEY_INT) && plain_lookup(self, key))
        return PyDict_Contains(self->hash.data, key);
    int member = key_set_contains(self, key);
    return member >= 0 ? member : qk::fail_as(-1, "quartz_kit.frozen.FrozenDict._contains");
}

int fd_has_key(FrozenDictObject* self, PyObject* key) noexcept { return has_key(self, key) > 0; }

qk::native_long fd_get_hash(FrozenDictObject* self, int skip_dispatch) noexcept {
    PyObject* raw;
    int found = dispatch(self, skip_dispatch, names.get_hash, native_address(py_get_hash), nullptr, 0, &raw);
    if (found) {
        Ref result = Ref::steal(raw);
        qk::native_long h = found > 0 ? qk::to_long(result.get()) : -1;
        if (h == -1 && PyErr_Occurred())
            return qk::fail_as<qk::native_long>(0, "quartz_kit.frozen.FrozenDict.get_hash");
        return h;
    }
    qk::native_long h = self->hash.hash_getter(&self->hash);
    if (h == -1 && PyErr_Occurred()) return qk::fail_as<qk::native_long>(0, "quartz_kit.frozen.FrozenDict.get_hash");
    return h;
}

// Decided from the real type: the data of anything else cannot be read as a
// hash record, whatever its `__class__` says.
int fd_equals(FrozenDictObject* self, PyObject* other) noexcept {
    if (!PyObject_TypeCheck(other, &FrozenDict_Type)) return 0;
    int equal = qk::dict_eq(&self->hash, &as_frozen_dict(other)->hash);
    return equal >= 0 ? equal : qk::fail_as(0, "quartz_kit.frozen.FrozenDict._eq");
}

int fd_differs(FrozenDictObject* self, PyObject* other) noexcept {
    if (!PyObject_TypeCheck(other, &FrozenDict_Type)) return 1;
    int differ = qk::dict_ne(&self->hash, &as_frozen_dict(other)->hash);
    return differ >= 0 ? differ : qk::fail_as(0, "quartz_kit.frozen.FrozenDict._ne");
}

FrozenDictVTable frozen_dict_vtable = {
    fd_lookup, fd_get, fd_keys, fd_values, fd_items, fd_has_key, fd_get_hash, fd_equals, fd_differs,
};

inline bool plain_lookup(FrozenDictObject* self, PyObject* key) noexcept {
    if (!self->key_kinds || self->vtab->_contains != fd_has_key) return false;
    // Exact str and int keys, the usual ones, are told apart here, without
    // the call of the full classification.
    PyTypeObject* tp = Py_TYPE(key);
    int32_t kinds = tp == &PyUnicode_Type ? qk::frozen::KEY_PLAIN | qk::frozen::KEY_STR
                    : tp == &PyLong_Type  ? qk::frozen::KEY_PLAIN | qk::frozen::KEY_INT
                                          : plain_key_kinds(key);
    return kinds_compatible(self->key_kinds, kinds);
}

// ---------------------------------------------------------------------------
// FrozenDict Python interface
// ---------------------------------------------------------------------------

PyObject* py_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"get", {"key", "default"}, 2, 1};
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return qk::fail("quartz_kit.frozen.FrozenDict.get");
    FrozenDictObject* fd = as_frozen_dict(self);
    // What fd_get does with skip_dispatch set, when _get is this module's and
    // the key plain, without the two calls in between.
    if (fd->vtab->_get == fd_lookup && plain_lookup(fd, a[0])) [[likely]]
        return plain_get(fd, a[0], a[1] ? a[1] : Py_None);
    GetOptArgs optional_args = {a[1] ? 1 : 0, a[1]};
    PyObject* result = fd_get(fd, a[0], 1, &optional_args);
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.get");
}

#define QK_LISTING_METHOD(pyname, body, name, qualname)                                                       \
    PyObject* pyname(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {        \
        PyObject* result = qk::check_no_args(name, nargs, kwnames) ? body(as_frozen_dict(self), 1) : nullptr; \
        return result ? result : qk::fail(qualname);                                                          \
    }
QK_LISTING_METHOD(py_keys, fd_keys, "keys", "quartz_kit.frozen.FrozenDict.keys")
QK_LISTING_METHOD(py_values, fd_values, "values", "quartz_kit.frozen.FrozenDict.values")
QK_LISTING_METHOD(py_items, fd_items, "items", "quartz_kit.frozen.FrozenDict.items")

PyObject* py_get_hash(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("get_hash", nargs, kwnames)) return qk::fail("quartz_kit.frozen.FrozenDict.get_hash");
    qk::native_long h = fd_get_hash(as_frozen_dict(self), 1);
    if (h == 0 && PyErr_Occurred()) return qk::fail("quartz_kit.frozen.FrozenDict.get_hash");
    return qk::from_long(h);
}

Py_ssize_t fd_length(PyObject* self) noexcept { return as_frozen_dict(self)->hash.size; }

int fd_contains(PyObject* self, PyObject* key) noexcept {
    FrozenDictObject* fd = as_frozen_dict(self);
    // This module's own slot: its -1 spares a miss the PyErr_Occurred call
    // that the table's convention (0 with an exception set) needs.
    int member;
    if (fd->vtab->_contains == fd_has_key) [[likely]] {
        member = has_key(fd, key);
        if (member >= 0) return member;
    } else {
        member = fd->vtab->_contains(fd, key);
        if (member != 0 || !PyErr_Occurred()) return member != 0;
    }
    return qk::fail_as(-1, "quartz_kit.frozen.FrozenDict.__contains__");
}

PyObject* fd_subscript(PyObject* self, PyObject* key) noexcept {
    FrozenDictObject* fd = as_frozen_dict(self);
    if (fd->vtab->_get == fd_lookup && plain_lookup(fd, key)) [[likely]] {
        if (PyObject* value = PyDict_GetItemWithError(fd->hash.data, key)) return Py_NewRef(value);
    } else {
        int member = fd->vtab->_contains(fd, key);
        if (member) {
            PyObject* value = fd->vtab->_get(fd, key, nullptr);
            return value ? value : qk::fail("quartz_kit.frozen.FrozenDict.__getitem__");
        }
    }
    if (!PyErr_Occurred()) qk::raise_key_error(key);
    return qk::fail("quartz_kit.frozen.FrozenDict.__getitem__");
}

// Integer indexing through the sequence protocol: the index is a key.
PyObject* fd_sq_item(PyObject* self, Py_ssize_t index) noexcept {
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return Py_TYPE(self)->tp_as_mapping->mp_subscript(self, key.get());
}

// What iteration walks: what `keys` (dispatching) returns, except that the
// native body's key cache is walked itself instead of a copy of it.
PyObject* iteration_keys(FrozenDictObject* fd) noexcept {
    if (fd->vtab->keys != fd_keys) return fd->vtab->keys(fd, 0);
    PyObject* result;
    int found = dispatch(fd, 0, names.keys, native_address(py_keys), nullptr, 0, &result);
    if (found) return result;
    return Py_XNewRef(listing_cache(fd, &fd->_keys, PyDict_Keys));
}

PyObject* fd_iter(PyObject* self) noexcept {
    Ref keys = Ref::steal(iteration_keys(as_frozen_dict(self)));
    PyObject* it = keys ? PyObject_GetIter(keys.get()) : nullptr;
    return it ? it : qk::fail("quartz_kit.frozen.FrozenDict.__iter__");
}

// The keys of iteration, last first (the sequence protocol would take the
// length and integer keys instead).
PyObject* py_reversed(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    FrozenDictObject* fd = as_frozen_dict(self);
    Ref keys = Ref::steal(qk::check_no_args("__reversed__", nargs, kwnames) ? iteration_keys(fd) : nullptr);
    PyObject* it = keys ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), keys.get()) : nullptr;
    return it ? it : qk::fail("quartz_kit.frozen.FrozenDict.__reversed__");
}

Py_hash_t fd_hash(PyObject* self) noexcept {
    FrozenDictObject* fd = as_frozen_dict(self);
    qk::native_long h = fd->vtab->get_hash(fd, 0);
    if (h == 0 && PyErr_Occurred()) return qk::fail_as<Py_hash_t>(-1, "quartz_kit.frozen.FrozenDict.__hash__");
    Py_hash_t wide = static_cast<Py_hash_t>(h);
    return wide == -1 ? -2 : wide;
}

PyObject* fd_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    const char* where = op == Py_EQ ? "quartz_kit.frozen.FrozenDict.__eq__" : "quartz_kit.frozen.FrozenDict.__ne__";
    if (other != Py_None && !PyObject_TypeCheck(other, &FrozenDict_Type)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(other)->tp_name,
                     FrozenDict_Type.tp_name);
        qk::add_note(
            "A FrozenDict compares only with a FrozenDict or None: compare dict(fd) == d, "
            "or freeze(d) == fd.");
        return qk::fail(where);
    }
    FrozenDictObject* fd = as_frozen_dict(self);
    int result = op == Py_EQ ? fd->vtab->_eq(fd, other) : fd->vtab->_ne(fd, other);
    if (result == 0 && PyErr_Occurred()) return qk::fail(where);
    return PyBool_FromLong(result != 0);
}

PyObject* fd_repr(PyObject* self) noexcept {
    Ref name = Ref::steal(class_name(self));
    Ref data = Ref::borrow(as_frozen_dict(self)->hash.data);  // the values' __repr__ may replace it (see fd_lookup)
    Ref shown = Ref::steal(!name  ? nullptr
                           : data ? PyObject_Format(data.get(), names.empty)
                                  : PyUnicode_FromString("{}"));
    PyObject* result = shown ? PyUnicode_FromFormat("%U(%U)", name.get(), shown.get()) : nullptr;
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.__repr__");
}

// Through the instance's __repr__, so that a subclass's is used.
PyObject* fd_str(PyObject* self) noexcept {
    PyObject* result = PyObject_CallMethodNoArgs(self, names.repr);
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.__str__");
}

// The cycle collector sees every reference the instance owns, `data` too: a
// stored value may refer back to the mapping.
int fd_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    if (basic_hashable_type->tp_traverse) {
        int err = basic_hashable_type->tp_traverse(self, visit, arg);
        if (err) return err;
    }
    FrozenDictObject* fd = as_frozen_dict(self);
    Py_VISIT(fd->_fast_keys);
    Py_VISIT(fd->_keys);
    Py_VISIT(fd->_values);
    Py_VISIT(fd->_items);
    Py_VISIT(fd->hash.data);
    return 0;
}

// Leaves an empty mapping behind (size 0, no data, no key set), which every
// operation handles, for code that still reaches the instance afterwards.
int fd_clear(PyObject* self) noexcept {
    if (basic_hashable_type->tp_clear) basic_hashable_type->tp_clear(self);
    FrozenDictObject* fd = as_frozen_dict(self);
    fd->key_kinds = 0;
    fd->hash.size = 0;
    for (PyObject** field : {&fd->_fast_keys, &fd->_keys, &fd->_values, &fd->_items}) {
        PyObject* old = *field;
        *field = Py_NewRef(Py_None);
        Py_XDECREF(old);
    }
    Py_CLEAR(fd->hash.data);
    return 0;
}

void fd_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_finalize && !PyObject_GC_IsFinalized(self) && tp->tp_dealloc == fd_dealloc) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    // Mappings nested a million deep are legal; the trashcan keeps their
    // destruction off the C stack.
    Py_TRASHCAN_BEGIN(self, fd_dealloc) FrozenDictObject* fd = as_frozen_dict(self);
    Py_CLEAR(fd->_fast_keys);
    Py_CLEAR(fd->_keys);
    Py_CLEAR(fd->_values);
    Py_CLEAR(fd->_items);
    Py_CLEAR(fd->hash.data);
    if (PyType_IS_GC(basic_hashable_type)) PyObject_GC_Track(self);
    basic_hashable_type->tp_dealloc(self);
    Py_TRASHCAN_END
}

// The stored objects are handed out as copies of the same type and contents
// (the key set copied with its stored hashes), so that no caller can change
// the mapping through them.
PyObject* get_fast_keys(PyObject* self, void*) noexcept {
    PyObject* keys = as_frozen_dict(self)->_fast_keys;
    return keys && keys != Py_None ? PySet_New(keys) : Py_NewRef(Py_None);
}
PyObject* get_keys(PyObject* self, void*) noexcept { return list_copy(as_frozen_dict(self)->_keys); }
PyObject* get_values(PyObject* self, void*) noexcept { return list_copy(as_frozen_dict(self)->_values); }
PyObject* get_items(PyObject* self, void*) noexcept { return list_copy(as_frozen_dict(self)->_items); }

}  // namespace
