// quartz_kit.frozen: freezing (c_freeze and its exported entry points), the
// conversion of every container into its immutable equivalent.
#pragma once

#include "frozen_state.hpp"

namespace {

// isinstance(obj, BasicHashable). The interpreter's test also honours a
// `__class__` the object reports, which can be Python code; the builtin
// containers report their own type, so they are answered without asking.
int already_frozen(PyObject* obj) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    if (PyType_IsSubtype(tp, basic_hashable_type)) return 1;
    if (tp == &PyTuple_Type || tp == &PyList_Type || tp == &PyDict_Type || tp == &PySet_Type || tp == &PyFrozenSet_Type)
        return 0;
    int found = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(basic_hashable_type));
    return found >= 0 ? found : qk::fail_as(-1, "quartz_kit.frozen.already_frozen");
}

// Whether freezing `obj` once more would give back `obj` itself (or, for a
// tuple, an equal tuple of the very same items) without running Python code.
// Only results of c_freeze are asked, whose tuples are always fresh objects
// nobody else holds, so keeping such a tuple instead of rebuilding it cannot
// be told apart.
bool refreeze_is_identity(PyObject* obj, int depth = 8) noexcept {
    if (is_primitive_value(obj)) return true;
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp == &PyTuple_Type) {
        if (depth == 0) return false;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(obj); i < n; ++i)
            if (!refreeze_is_identity(PyTuple_GET_ITEM(obj, i), depth - 1)) return false;
        return true;
    }
    return tp == &PyFrozenSet_Type || PyType_IsSubtype(tp, basic_hashable_type);
}

// A new tuple or list filled item by item. Its empty slots must not be seen
// by Python code, which converting a non-primitive item can run (the cycle
// collector too, which any allocation may start, runs finalisers and
// callbacks): the sequence leaves the collector's view before the first such
// item and returns once filled. A sequence of primitives never leaves it.
template <bool IsList>
class SequenceBuilder {
public:
    explicit SequenceBuilder(Py_ssize_t n) noexcept : seq_(Ref::steal(IsList ? PyList_New(n) : PyTuple_New(n))) {}
    explicit operator bool() const noexcept { return static_cast<bool>(seq_); }

    // Before anything that may run Python code or allocate.
    void hide() noexcept {
        if (hidden_) return;
        PyObject_GC_UnTrack(seq_.get());
        hidden_ = true;
    }

    void set(Py_ssize_t i, PyObject* stolen) noexcept {
        if constexpr (IsList)
            PyList_SET_ITEM(seq_.get(), i, stolen);
        else
            PyTuple_SET_ITEM(seq_.get(), i, stolen);
    }

    // Stores convert(item) in slot i (a primitive item as it is); false with
    // an exception set.
    bool convert_into(Py_ssize_t i, PyObject* item, PyObject* (*convert)(PyObject*) noexcept) noexcept {
        if (is_primitive_value(item)) {
            set(i, Py_NewRef(item));
            return true;
        }
        hide();
        PyObject* converted = convert(item);
        if (converted) set(i, converted);
        return converted != nullptr;
    }

    // The filled sequence; or its first `filled` items when fewer were filled.
    PyObject* finish(Py_ssize_t filled) noexcept {
        if (filled < Py_SIZE(seq_.get()))
            return IsList ? PyList_GetSlice(seq_.get(), 0, filled) : PyTuple_GetSlice(seq_.get(), 0, filled);
        if (hidden_) PyObject_GC_Track(seq_.get());
        return seq_.release();
    }

private:
    Ref seq_;              // slots below the next one filled hold converted items, the others null
    bool hidden_ = false;  // untracked by the collector
};

using FrozenTupleBuilder = SequenceBuilder<false>;

PyObject* freeze_item(PyObject* obj) noexcept { return c_freeze(obj, nullptr); }

PyObject* freeze_tuple_items(PyObject* t) noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(t);
    FrozenTupleBuilder out(n);
    if (!out) return qk::fail("quartz_kit.frozen.freeze_tuple_items");
    for (Py_ssize_t i = 0; i < n; ++i)  // the tuple keeps its items alive
        if (!out.convert_into(i, PyTuple_GET_ITEM(t, i), freeze_item))
            return qk::fail("quartz_kit.frozen.freeze_tuple_items");
    return out.finish(n);
}

// Fills `out` (sized for n items) with convert(item) for the first n items of
// the list `l`, and returns how many it filled (fewer when the list is
// shorter), or -1 with an exception set. Primitive items are taken from the
// list itself, since nothing runs while they are copied; from the first other
// item on, the rest is read from a copy, so that the Python code a conversion
// runs cannot change what is walked.
template <bool IsList>
Py_ssize_t convert_list_items(SequenceBuilder<IsList>& out, PyObject* l, Py_ssize_t n,
                              PyObject* (*convert)(PyObject*) noexcept) noexcept {
    if (n > PyList_GET_SIZE(l)) n = PyList_GET_SIZE(l);
    Py_ssize_t i = 0;
    for (; i < n && is_primitive_value(PyList_GET_ITEM(l, i)); ++i) out.set(i, Py_NewRef(PyList_GET_ITEM(l, i)));
    if (i == n) return n;
    if (i == n - 1) {  // the last item: nothing is walked after it
        Ref item = Ref::borrow(PyList_GET_ITEM(l, i));
        return out.convert_into(i, item.get(), convert) ? n : -1;
    }
    Ref rest = Ref::steal(PyList_GetSlice(l, i, n));
    if (!rest) return -1;
    for (Py_ssize_t j = 0; i < n; ++i, ++j)
        if (!out.convert_into(i, PyList_GET_ITEM(rest.get(), j), convert)) return -1;
    return n;
}

PyObject* to_frozen_list(PyObject* l) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(l);
    FrozenTupleBuilder out(n);
    if (!out) return qk::fail("quartz_kit.frozen.to_frozen_list");
    Py_ssize_t filled = convert_list_items(out, l, n, freeze_item);
    PyObject* result = filled < 0 ? nullptr : out.finish(filled);
    return result ? result : qk::fail("quartz_kit.frozen.to_frozen_list");
}

// Iterates through the iteration protocol, so a subclass's __iter__ counts.
// The frozenset stays out of the collector's sight while it is filled: the
// iteration and the freezing of elements run Python code, which could
// otherwise find it through gc.get_objects(), cache its hash while it still
// grows, or hold a reference that makes the next PySet_Add refuse.
//
// An exact set is walked from a tuple of its elements: hashing the frozen
// elements into the result runs Python code, which could otherwise change the
// set while its iteration goes on.
PyObject* to_frozen_set(PyObject* s) noexcept {
    Ref snapshot = Ref::steal(PySet_CheckExact(s) ? PySequence_Tuple(s) : Py_NewRef(s));
    Ref it = Ref::steal(snapshot ? PyObject_GetIter(snapshot.get()) : nullptr);
    Ref out = Ref::steal(PyFrozenSet_New(nullptr));
    if (!it || !out) return qk::fail("quartz_kit.frozen.to_frozen_set");
    const bool hidden = PyObject_GC_IsTracked(out.get());
    if (hidden) PyObject_GC_UnTrack(out.get());
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref element = Ref::steal(raw);
        Ref item = Ref::steal(c_freeze(element.get(), nullptr));
        if (!item || PySet_Add(out.get(), item.get()) < 0) return qk::fail("quartz_kit.frozen.to_frozen_set");
    }
    if (PyErr_Occurred()) return qk::fail("quartz_kit.frozen.to_frozen_set");
    if (hidden) PyObject_GC_Track(out.get());
    return out.release();
}

// The entries of a dict's own storage, in storage order, as one flat tuple
// (key 0, value 0, key 1, value 1, ...); a subclass's iteration or items() is
// not consulted. Taking it runs no Python code, and a walk over it is bounded
// by the dict's size and unaffected by whatever the walk runs.
PyObject* dict_snapshot(PyObject* d) noexcept {
    Py_ssize_t n = PyDict_GET_SIZE(d);  // entries are far larger than two pointers: 2 * n cannot overflow
    PyObject* out = PyTuple_New(2 * n);
    if (!out) return nullptr;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (i < 2 * n && PyDict_Next(d, &pos, &key, &value)) {
        PyTuple_SET_ITEM(out, i++, Py_NewRef(key));
        PyTuple_SET_ITEM(out, i++, Py_NewRef(value));
    }
    QK_ASSERT(i == 2 * n);
    return out;
}

// The tuple of (key, frozen value) pairs of a dict, read from its own storage
// in storage order (from a snapshot: freezing a value can run Python code that
// changes the dict).
PyObject* dict_pairs(PyObject* d) noexcept {
    Ref entries = Ref::steal(dict_snapshot(d));
    if (!entries) return qk::fail("quartz_kit.frozen.to_frozen_dict");
    Py_ssize_t n = PyTuple_GET_SIZE(entries.get()) / 2;
    FrozenTupleBuilder out(n);
    if (!out) return qk::fail("quartz_kit.frozen.to_frozen_dict");
    if (n > 0) out.hide();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(entries.get(), 2 * i);
        Ref frozen = Ref::steal(c_freeze(PyTuple_GET_ITEM(entries.get(), 2 * i + 1), nullptr));
        PyObject* pair = frozen ? PyTuple_New(2) : nullptr;
        if (!pair) return qk::fail("quartz_kit.frozen.to_frozen_dict");
        PyTuple_SET_ITEM(pair, 0, Py_NewRef(key));
        PyTuple_SET_ITEM(pair, 1, frozen.release());
        out.set(i, pair);
    }
    PyObject* result = out.finish(n);
    return result ? result : qk::fail("quartz_kit.frozen.to_frozen_dict");
}

PyObject* to_frozen_dict(PyObject* d, FreezeOptArgs* optional_args) noexcept {
    PyObject* result = qk::opt_or(optional_args, default_return_items) ? dict_pairs(d) : new_frozen_dict_from_dict(d);
    return result ? result : qk::fail("quartz_kit.frozen.to_frozen_dict");
}

// c_freeze decides by the first rule that applies: a primitive value and an
// already frozen one are returned as they are; then the containers, each
// made into its immutable equivalent; anything else is returned unchanged.
enum class FreezeRule { TUPLE, MAPPING, LIST, SET, UNCHANGED };

// The rule for a value that is neither primitive nor already frozen.
FreezeRule container_rule(PyTypeObject* tp) noexcept {
    if (PyType_HasFeature(tp, Py_TPFLAGS_TUPLE_SUBCLASS)) return FreezeRule::TUPLE;
    if (PyType_HasFeature(tp, Py_TPFLAGS_DICT_SUBCLASS)) return FreezeRule::MAPPING;
    if (PyType_HasFeature(tp, Py_TPFLAGS_LIST_SUBCLASS)) return FreezeRule::LIST;
    return tp == &PySet_Type || PyType_IsSubtype(tp, &PySet_Type) ? FreezeRule::SET : FreezeRule::UNCHANGED;
}

PyObject* c_freeze(PyObject* obj, FreezeOptArgs* optional_args) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    FreezeRule rule;
    // The builtin containers are neither primitive nor already frozen (see
    // already_frozen), so the first two rules need not be asked.
    if (tp == &PyDict_Type || tp == &PyList_Type || tp == &PyTuple_Type || tp == &PySet_Type) {
        rule = container_rule(tp);
    } else {
        if (is_primitive_value(obj)) return Py_NewRef(obj);
        int frozen = already_frozen(obj);
        if (frozen < 0) return qk::fail("quartz_kit.frozen.c_freeze");
        if (frozen || (rule = container_rule(tp)) == FreezeRule::UNCHANGED) return Py_NewRef(obj);
    }
    // One level of nesting per call: a value that contains itself ends in
    // RecursionError instead of exhausting the stack.
    qk::NestingGuard nesting;
    if (!nesting.enter(" while freezing an object")) return qk::fail("quartz_kit.frozen.c_freeze");
    PyObject* result;
    switch (rule) {
        case FreezeRule::TUPLE:
            result = freeze_tuple_items(obj);
            break;
        case FreezeRule::MAPPING:
            result = to_frozen_dict(obj, optional_args);
            break;
        case FreezeRule::LIST:
            result = to_frozen_list(obj);
            break;
        default:
            result = to_frozen_set(obj);
            break;
    }
    return result ? result : qk::fail("quartz_kit.frozen.c_freeze");
}

// Exported as "freeze": c_freeze with the default options.
PyObject* freeze_native(PyObject* obj, int /*skip_dispatch*/) noexcept {
    PyObject* result = c_freeze(obj, nullptr);
    return result ? result : qk::fail("quartz_kit.frozen.freeze");
}

int is_primitive_native(PyObject* obj, int /*skip_dispatch*/) noexcept { return is_primitive_value(obj) ? 1 : 0; }

}  // namespace
