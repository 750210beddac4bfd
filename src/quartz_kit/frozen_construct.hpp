// quartz_kit.frozen: FrozenDict construction, from a dict, a mapping or an
// iterable of pairs, into the key set and the data dict of a new instance.
#pragma once

#include "frozen_thaw.hpp"

namespace {

// What construction builds before storing it into the instance.
struct Contents {
    Ref data;                               // dict of keys to frozen values
    Ref keys;                               // set of the same keys; null while every key so far is plain (kinds)
    int32_t kinds = qk::frozen::KEY_PLAIN;  // mapping_kinds of the keys so far; 0 once one was not plain or they clash
};

// The key set of plain keys is made once, from the data dict: an exact dict
// hands its stored hashes to the set, which is sized for all of them at once,
// so no key is hashed twice and the set never grows step by step. Plain keys
// run no Python code while they are hashed and compared, so entering them
// into the set after the dict, rather than pair by pair, cannot be told apart.
bool make_key_set(Contents& c) noexcept {
    c.keys = Ref::steal(PySet_New(c.data.get()));
    return static_cast<bool>(c.keys);
}

// Splits one element of the constructor's input into key and value: exact
// tuples and lists by length, anything else by iterating it.
bool unpack_pair(PyObject* item, Ref& key, Ref& value) noexcept {
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(item);
        if (n != 2) {
            qk::raise_unpack_error(2, n);
            return false;
        }
        key = Ref::borrow(PySequence_Fast_GET_ITEM(item, 0));
        value = Ref::borrow(PySequence_Fast_GET_ITEM(item, 1));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) return false;
    Ref parts[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        parts[i] = Ref::steal(PyIter_Next(it.get()));
        if (!parts[i]) {
            if (!PyErr_Occurred()) qk::raise_unpack_error(2, i);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        qk::raise_unpack_error(2, 3);
        return false;
    }
    if (PyErr_Occurred()) return false;
    key = std::move(parts[0]);
    value = std::move(parts[1]);
    return true;
}

// Enters one entry: the key into the key set, then the frozen value into the
// dict (add_pair first unpacks an element of the constructor's input).
// `refrozen` says the value already is a result of c_freeze, whose second
// freezing can often be skipped unseen. While every key is plain the key set
// waits (make_key_set); the first key that is not makes it from the keys so
// far and is then added to it, so that its hash and comparisons run in the
// same order as if the set had been built key by key.
//
// Reentrancy: hashing the key and freezing the value run Python code; the
// caller holds key and value (add_pair holds what it unpacks). The dict and
// the set are private to the construction.
bool add_entry(Contents& c, PyObject* key, PyObject* value, bool refrozen) noexcept {
    if (!c.keys) {
        int32_t kinds = plain_key_kinds(key);
        c.kinds = kinds ? mapping_kinds(c.kinds | kinds) : 0;
        if (!c.kinds && !make_key_set(c)) return false;
    }
    if (c.keys && PySet_Add(c.keys.get(), key) < 0) return false;
    Ref frozen = refrozen && refreeze_is_identity(value) ? Ref::borrow(value) : Ref::steal(c_freeze(value, nullptr));
    return frozen && PyDict_SetItem(c.data.get(), key, frozen.get()) == 0;
}

bool add_pair(Contents& c, PyObject* item, bool refrozen) noexcept {
    Ref key, value;
    return unpack_pair(item, key, value) && add_entry(c, key.get(), value.get(), refrozen);
}

// Enters every element of `data` as a pair: exact lists (length read again
// at every step) and tuples by index, anything else through the iteration
// protocol.
bool add_pairs(Contents& c, PyObject* data, bool refrozen) noexcept {
    if (PyList_CheckExact(data)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(data, i));
            if (!add_pair(c, item.get(), refrozen)) return false;
        }
        return true;
    }
    if (PyTuple_CheckExact(data)) {
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(data); i < n; ++i)
            if (!add_pair(c, PyTuple_GET_ITEM(data, i), refrozen)) return false;
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(data));
    if (!it) return false;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        if (!add_pair(c, item.get(), refrozen)) return false;
    }
    return !PyErr_Occurred();
}

// The constructor's walk of its input.
bool fill_from_iterable(Contents& c, PyObject* data, bool refrozen) noexcept {
    c.data = Ref::steal(PyDict_New());
    return c.data && add_pairs(c, data, refrozen);
}

// Building from a dict freezes every value into (key, value) pairs and then
// builds from the pairs, entering each key into the key set and freezing each
// value once more. For an exact dict of compatible plain keys the same result
// comes cheaper, with the same calls into Python code in the same order: such
// keys run no Python code when they are hashed or compared, so the dict is
// copied (and its key set made from the copy, make_key_set); then the values
// of that private copy are frozen in place, twice, skipping the second
// freezing where it would change nothing (and the second pass when that
// holds for every value).
bool fill_from_plain_dict(Contents& c, PyObject* src, const DictShape& shape) noexcept {
    c.data = Ref::steal(PyDict_Copy(src));
    if (!c.data) return false;
    c.kinds = shape.kinds;
    if (shape.primitive_values) return true;
    PyObject* data = c.data.get();
    bool refreeze = false;
    for (int pass = 0; pass < 2; ++pass) {
        Py_ssize_t pos = 0, left = PyDict_GET_SIZE(data);
        PyObject *key, *value;
        // Replacing the value of an existing key keeps the dict's layout, so
        // the walk may go on; nothing outside can reach this dict.
        while (left-- > 0 && PyDict_Next(data, &pos, &key, &value)) {
            if (pass == 1 ? refreeze_is_identity(value) : is_primitive_value(value)) continue;
            Ref k = Ref::borrow(key);
            Ref v = Ref::borrow(value);
            Ref frozen = Ref::steal(c_freeze(v.get(), nullptr));
            if (!frozen) return false;
            if (frozen.get() != v.get() && PyDict_SetItem(data, k.get(), frozen.get()) < 0) return false;
            refreeze = refreeze || !refreeze_is_identity(frozen.get());
        }
        if (!refreeze) break;
    }
    return true;
}

bool fill_from_dict(Contents& c, PyObject* d) noexcept {
    if (PyDict_CheckExact(d)) {
        DictShape shape = dict_shape(d);
        if (shape.kinds) return fill_from_plain_dict(c, d, shape);
    }
    Ref pairs = Ref::steal(dict_pairs(d));
    return pairs && fill_from_iterable(c, pairs.get(), true);
}

void init_hash_record(HashCache& h, qk::HashCacheFunc compute) noexcept {
    h.cached_hash = qk::shared::not_set_sentinel();
    h.size = 0;
    h.hash_getter = qk::get_cached_hash_cond;
    h.hash_compute = compute;
}

// Moves what construction built into the instance, making the key set of a
// mapping of plain keys first: the set exists once construction returns.
bool store_contents(FrozenDictObject* self, Contents& c) noexcept {
    if (!c.keys && !make_key_set(c)) return false;
    self->hash.size = PyDict_GET_SIZE(c.data.get());
    self->key_kinds = mapping_kinds(c.kinds);
    Py_XSETREF(self->hash.data, c.data.release());
    Py_XSETREF(self->_fast_keys, c.keys.release());
    return true;
}

// Allocation through BasicHashable, then the fields every later step relies
// on: the method table, the caches at None and an unset hash record.
//
// The instance stays out of the collector's sight until constructed() (it
// owns nothing to traverse meanwhile): construction runs Python code, which
// could otherwise reach the still-empty mapping through gc.get_objects() and
// have its listings and its hash computed and cached for good.
PyObject* alloc_frozen_dict(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* self = basic_hashable_type->tp_new(type, args, kwds);
    if (!self) return nullptr;
    PyObject_GC_UnTrack(self);
    FrozenDictObject* fd = as_frozen_dict(self);
    fd->vtab = &frozen_dict_vtable;
    fd->_fast_keys = Py_NewRef(Py_None);
    fd->_keys = Py_NewRef(Py_None);
    fd->_values = Py_NewRef(Py_None);
    fd->_items = Py_NewRef(Py_None);
    init_hash_record(fd->hash, qk::compute_dict_hash);
    return self;
}

// The end of a successful construction: the instance joins the collector.
PyObject* constructed(Ref& self) noexcept {
    PyObject_GC_Track(self.get());
    return self.release();
}

// What __cinit__ does with `data`.
bool construct(FrozenDictObject* self, PyObject* data) noexcept {
    Contents c;
    bool ok;
    if (data == Py_None) {
        c.data = Ref::steal(PyDict_New());
        ok = static_cast<bool>(c.data);
    } else if (PyDict_Check(data)) {
        // c_freeze(data, return_items=TRUE): pairs, unless the isinstance
        // test calls a dict subclass already frozen (then it is walked as is).
        int frozen = PyDict_CheckExact(data) ? 0 : already_frozen(data);
        ok = frozen < 0 ? false : frozen ? fill_from_iterable(c, data, false) : fill_from_dict(c, data);
    } else {
        ok = fill_from_iterable(c, data, false);
    }
    return ok && store_contents(self, c);
}

qk::Signature<1> cinit_signature{"__cinit__", {"data"}, 1, 0};

PyObject* fd_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    Ref self = Ref::steal(alloc_frozen_dict(type, args, kwds));
    if (!self) return nullptr;
    PyObject* a[1];
    if (!cinit_signature.parse_tuple(args, kwds, a) || !construct(as_frozen_dict(self.get()), a[0] ? a[0] : Py_None))
        return qk::fail("quartz_kit.frozen.FrozenDict.__cinit__");
    return constructed(self);
}

// A call of FrozenDict itself (never inherited by subtypes, which take the
// generic type call): the same construction without the argument tuple and
// the __init__ call of the generic path. That __init__ parses the very
// arguments construction has just accepted and does nothing else, and the
// type is immutable, so skipping it cannot be seen; what it saves is
// measured in docs/design.md.
PyObject* fd_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Ref self = Ref::steal(alloc_frozen_dict(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
    if (!self) return nullptr;
    PyObject* a[1];
    if (!cinit_signature.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a) ||
        !construct(as_frozen_dict(self.get()), a[0] ? a[0] : Py_None))
        return qk::fail("quartz_kit.frozen.FrozenDict.__cinit__");
    return constructed(self);
}

// FrozenDict(pairs of d), made straight from d (the type's own construction,
// whose __init__ does nothing).
PyObject* new_frozen_dict_from_dict(PyObject* d) noexcept {
    Ref self = Ref::steal(alloc_frozen_dict(&FrozenDict_Type, nullptr, nullptr));
    if (!self) return nullptr;
    Contents c;
    if (!fill_from_dict(c, d) || !store_contents(as_frozen_dict(self.get()), c))
        return qk::fail("quartz_kit.frozen.FrozenDict.__cinit__");
    return constructed(self);
}

int fd_init(PyObject*, PyObject* args, PyObject* kwds) noexcept {
    static qk::Signature<1> sig{"__init__", {"data"}, 1, 0};
    PyObject* a[1];
    return sig.parse_tuple(args, kwds, a) ? 0 : qk::fail_as(-1, "quartz_kit.frozen.FrozenDict.__init__");
}

}  // namespace
