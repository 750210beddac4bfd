// quartz_kit.frozen: the mappings derived from a FrozenDict (fromkeys, copy,
// |, set, delete, update), each a new instance built as construction builds.
#pragma once

#include "frozen_dict.hpp"

namespace {

// A derived FrozenDict starts from copies of the instance's data dict and key
// set (made with their stored hashes: no key is hashed and no value frozen
// again) and enters the new entries as construction does.

inline bool is_null(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &NullFrozenDict_Type); }

// The contents of `fd`: a NullFrozenDict has no member, so none. A mapping of
// plain keys leaves its key set to be made from the copied dict (see Contents).
bool copy_contents(Contents& c, FrozenDictObject* fd) noexcept {
    PyObject* data = fd->hash.data;
    if (!data || fd->_fast_keys == Py_None || is_null(as_object(fd))) {
        c.data = Ref::steal(PyDict_New());
        return static_cast<bool>(c.data);
    }
    c.data = Ref::steal(PyDict_Copy(data));
    c.kinds = fd->key_kinds;
    if (!c.kinds) c.keys = Ref::steal(PySet_New(fd->_fast_keys));
    return c.data && (c.kinds || c.keys);
}

// A new FrozenDict (the type itself) holding `c`.
PyObject* new_from_contents(Contents& c) noexcept {
    Ref self = Ref::steal(alloc_frozen_dict(&FrozenDict_Type, nullptr, nullptr));
    if (!self || !store_contents(as_frozen_dict(self.get()), c)) return nullptr;
    return constructed(self);
}

// What `|` and update() take as a mapping: a dict, a FrozenDict or any
// collections.abc.Mapping. 1, 0, or -1 with an exception set.
int is_mapping(PyObject* obj) noexcept {
    if (PyDict_Check(obj) || PyObject_TypeCheck(obj, &FrozenDict_Type)) return 1;
    return PyObject_IsInstance(obj, mapping_abc);
}

// Enters the entries of a mapping, later ones replacing earlier: a dict as
// construction reads it (its own storage, values frozen), a FrozenDict's data
// as stored (a NullFrozenDict has none), any other mapping through items().
bool merge_mapping(Contents& c, PyObject* other) noexcept {
    if (PyDict_Check(other)) {
        Ref pairs = Ref::steal(dict_pairs(other));
        return pairs && add_pairs(c, pairs.get(), true);
    }
    if (PyObject_TypeCheck(other, &FrozenDict_Type)) {
        if (is_null(other) || !as_frozen_dict(other)->hash.data) return true;
        Ref entries = Ref::steal(dict_snapshot(as_frozen_dict(other)->hash.data));
        if (!entries) return false;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(entries.get()); i < n; i += 2)
            if (!add_entry(c, PyTuple_GET_ITEM(entries.get(), i), PyTuple_GET_ITEM(entries.get(), i + 1), true))
                return false;
        return true;
    }
    Ref items = Ref::steal(PyMapping_Items(other));
    return items && add_pairs(c, items.get(), false);
}

// fd | other and other | fd: a new FrozenDict with the entries of both
// operands, those of the right one winning; NotImplemented when the other
// operand is no mapping.
PyObject* fd_or(PyObject* a, PyObject* b) noexcept {
    bool left = PyObject_TypeCheck(a, &FrozenDict_Type);
    int mapping = is_mapping(left ? b : a);
    if (mapping < 0) return qk::fail("quartz_kit.frozen.FrozenDict.__or__");
    if (!mapping) Py_RETURN_NOTIMPLEMENTED;
    Contents c;
    bool ok = left ? copy_contents(c, as_frozen_dict(a)) && merge_mapping(c, b)
                   : static_cast<bool>(c.data = Ref::steal(PyDict_New())) && merge_mapping(c, a) && merge_mapping(c, b);
    PyObject* result = ok ? new_from_contents(c) : nullptr;
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.__or__");
}

PyObject* py_fromkeys(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"fromkeys", {"iterable", "value"}, 2, 1};
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return qk::fail("quartz_kit.frozen.FrozenDict.fromkeys");
    // The value is frozen once and shared by every key, as dict.fromkeys shares it.
    Ref value = Ref::steal(c_freeze(a[1] ? a[1] : Py_None, nullptr));
    Ref it = Ref::steal(value ? PyObject_GetIter(a[0]) : nullptr);
    if (!it) return qk::fail("quartz_kit.frozen.FrozenDict.fromkeys");
    const bool exact = cls == reinterpret_cast<PyObject*>(&FrozenDict_Type);
    Contents c;
    c.data = Ref::steal(PyDict_New());
    if (!c.data) return qk::fail("quartz_kit.frozen.FrozenDict.fromkeys");
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref key = Ref::steal(raw);
        bool ok = exact ? add_entry(c, key.get(), value.get(), true)
                        : PyDict_SetItem(c.data.get(), key.get(), value.get()) == 0;
        if (!ok) return qk::fail("quartz_kit.frozen.FrozenDict.fromkeys");
    }
    if (PyErr_Occurred()) return qk::fail("quartz_kit.frozen.FrozenDict.fromkeys");
    // A subclass is built by its own constructor, from a dict of the entries.
    PyObject* result = exact ? new_from_contents(c) : PyObject_CallOneArg(cls, c.data.get());
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.fromkeys");
}

// The mapping itself, being immutable. An instance of a Python subclass may
// carry state of its own, so it gets a new instance from its class (built
// from a dict of the entries; a NullFrozenDict subclass from no argument).
PyObject* py_copy(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("copy", nargs, kwnames)) return qk::fail("quartz_kit.frozen.FrozenDict.copy");
    PyTypeObject* tp = Py_TYPE(self);
    if (tp == &FrozenDict_Type || tp == &NullFrozenDict_Type) return Py_NewRef(self);
    PyObject* data = as_frozen_dict(self)->hash.data;
    Ref entries = Ref::steal(is_null(self) ? nullptr : data ? PyDict_Copy(data) : PyDict_New());
    if (!entries && PyErr_Occurred()) return qk::fail("quartz_kit.frozen.FrozenDict.copy");
    PyObject* result = entries ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(tp), entries.get())
                               : PyObject_CallNoArgs(reinterpret_cast<PyObject*>(tp));
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.copy");
}

PyObject* py_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"set", {"key", "value"}, 2, 2};
    PyObject* a[2];
    Contents c;
    PyObject* result =
        sig.parse(args, nargs, kwnames, a) && copy_contents(c, as_frozen_dict(self)) && add_entry(c, a[0], a[1], false)
            ? new_from_contents(c)
            : nullptr;
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.set");
}

PyObject* py_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"delete", {"key"}, 1, 1};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return qk::fail("quartz_kit.frozen.FrozenDict.delete");
    int member = is_null(self) ? 0 : key_set_contains(as_frozen_dict(self), a[0]);
    if (member <= 0) {
        if (member == 0) qk::raise_key_error(a[0]);
        return qk::fail("quartz_kit.frozen.FrozenDict.delete");
    }
    Contents c;
    if (!copy_contents(c, as_frozen_dict(self)) || PyDict_DelItem(c.data.get(), a[0]) < 0 ||
        (c.keys && PySet_Discard(c.keys.get(), a[0]) < 0))
        return qk::fail("quartz_kit.frozen.FrozenDict.delete");
    PyObject* result = new_from_contents(c);
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.delete");
}

PyObject* py_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"update", {"other"}, 1, 1};
    PyObject* a[1];
    Contents c;
    int mapping = sig.parse(args, nargs, kwnames, a) ? is_mapping(a[0]) : -1;
    bool ok = mapping >= 0 && copy_contents(c, as_frozen_dict(self)) &&
              (mapping ? merge_mapping(c, a[0]) : add_pairs(c, a[0], false));
    PyObject* result = ok ? new_from_contents(c) : nullptr;
    return result ? result : qk::fail("quartz_kit.frozen.FrozenDict.update");
}

}  // namespace
