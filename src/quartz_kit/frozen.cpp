// quartz_kit.frozen: freeze() and the immutable, hashable FrozenDict.
#include "frozen.hpp"

namespace {

using qk::HashCache;
using qk::Ref;
using qk::frozen::FreezeOptArgs;
using qk::frozen::FrozenDictObject;
using qk::frozen::FrozenDictVTable;
using qk::frozen::GetOptArgs;
using qk::frozen::kinds_compatible;
using qk::frozen::mapping_kinds;
using qk::frozen::plain_key_kinds;
using qk::frozen::is_primitive_value;
using qk::frozen::NullFrozenDictVTable;

qk::ModuleRecord record;
PyTypeObject* BasicHashable = nullptr;  // base of FrozenDict, imported in type set-up
PyObject* mapping_abc = nullptr;        // collections.abc.Mapping, fetched in type set-up
PyTypeObject* builtin_type = nullptr;
PyTypeObject* builtin_bool = nullptr;
PyTypeObject* HashableValues = nullptr;
void* HashableValues_vtable = nullptr;
PyTypeObject* CacheKey = nullptr;
void* CacheKey_vtable = nullptr;

// Default of c_freeze's `return_items`: FALSE, set by the module body.
int32_t default_return_items = 0;

// Interned names, built once by the exec step and kept for the process.
struct Names {
    PyObject* get;
    PyObject* keys;
    PyObject* values;
    PyObject* items;
    PyObject* get_hash;
    PyObject* _compute_hash;
    PyObject* repr;
    PyObject* eq;
    PyObject* cls;
    PyObject* name;
    PyObject* NULL_KEY;
    PyObject* NULL_TUPLE;
    PyObject* NONE_TUPLE;
    PyObject* NONE_ITEMS_TUPLE;
    PyObject* empty;
} names;

int build_constants() noexcept {
    struct {
        PyObject** slot;
        const char* text;
    } const table[] = {
        {&names.get, "get"},
        {&names.keys, "keys"},
        {&names.values, "values"},
        {&names.items, "items"},
        {&names.get_hash, "get_hash"},
        {&names._compute_hash, "_compute_hash"},
        {&names.repr, "__repr__"},
        {&names.eq, "__eq__"},
        {&names.cls, "__class__"},
        {&names.name, "__name__"},
        {&names.NULL_KEY, "NULL_KEY"},
        {&names.NULL_TUPLE, "NULL_TUPLE"},
        {&names.NONE_TUPLE, "NONE_TUPLE"},
        {&names.NONE_ITEMS_TUPLE, "NONE_ITEMS_TUPLE"},
        {&names.empty, ""},
    };
    for (const auto& entry : table) {
        if (*entry.slot) continue;
        if (!(*entry.slot = qk::intern(entry.text))) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Local helpers (generic; candidates for the shared frame)
// ---------------------------------------------------------------------------

// `__class__.__name__` of an instance, as a str.
PyObject* class_name(PyObject* self) noexcept {
    Ref cls = Ref::steal(PyObject_GetAttr(self, names.cls));
    if (!cls) return nullptr;
    Ref name = Ref::steal(PyObject_GetAttr(cls.get(), names.name));
    if (!name) return nullptr;
    if (PyUnicode_CheckExact(name.get())) return name.release();
    return PyObject_Format(name.get(), names.empty);
}

// ---------------------------------------------------------------------------
// Freezing
// ---------------------------------------------------------------------------

extern PyTypeObject FrozenDict_Type;
extern PyTypeObject NullFrozenDict_Type;

PyObject* c_freeze(PyObject* obj, FreezeOptArgs* optional_args) noexcept;
PyObject* new_frozen_dict_from_dict(PyObject* d) noexcept;

// isinstance(obj, BasicHashable). The interpreter's test also honours a
// `__class__` the object reports, which can be Python code; the builtin
// containers report their own type, so they are answered without asking.
int already_frozen(PyObject* obj) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    if (PyType_IsSubtype(tp, BasicHashable)) return 1;
    if (tp == &PyTuple_Type || tp == &PyList_Type || tp == &PyDict_Type || tp == &PySet_Type ||
        tp == &PyFrozenSet_Type)
        return 0;
    int found = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(BasicHashable));
    if (found < 0) qk::add_traceback("quartz_kit.frozen.already_frozen");
    return found;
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
    return tp == &PyFrozenSet_Type || PyType_IsSubtype(tp, BasicHashable);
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
    if (!result) qk::add_traceback("quartz_kit.frozen.to_frozen_list");
    return result;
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
    if (!it || !out) {
        qk::add_traceback("quartz_kit.frozen.to_frozen_set");
        return nullptr;
    }
    const bool hidden = PyObject_GC_IsTracked(out.get());
    if (hidden) PyObject_GC_UnTrack(out.get());
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref element = Ref::steal(raw);
        Ref item = Ref::steal(c_freeze(element.get(), nullptr));
        if (!item || PySet_Add(out.get(), item.get()) < 0) {
            qk::add_traceback("quartz_kit.frozen.to_frozen_set");
            return nullptr;
        }
    }
    if (PyErr_Occurred()) {
        qk::add_traceback("quartz_kit.frozen.to_frozen_set");
        return nullptr;
    }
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
    Py_ssize_t pos = *qk::common.PY_ZERO, i = 0;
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
        PyObject* pair = frozen ? PyTuple_New(*qk::common.PY_TWO) : nullptr;
        if (!pair) return qk::fail("quartz_kit.frozen.to_frozen_dict");
        PyTuple_SET_ITEM(pair, *qk::common.PY_ZERO, Py_NewRef(key));
        PyTuple_SET_ITEM(pair, *qk::common.PY_ONE, frozen.release());
        out.set(i, pair);
    }
    PyObject* result = out.finish(n);
    if (!result) qk::add_traceback("quartz_kit.frozen.to_frozen_dict");
    return result;
}

PyObject* to_frozen_dict(PyObject* d, FreezeOptArgs* optional_args) noexcept {
    PyObject* result = qk::opt_or(optional_args, default_return_items) ? dict_pairs(d) : new_frozen_dict_from_dict(d);
    if (!result) qk::add_traceback("quartz_kit.frozen.to_frozen_dict");
    return result;
}

// Which rule of c_freeze applies to a value that is neither primitive nor
// already frozen: 3 to 6, or 7 (returned unchanged).
int container_rule(PyTypeObject* tp) noexcept {
    if (PyType_HasFeature(tp, Py_TPFLAGS_TUPLE_SUBCLASS)) return 3;
    if (PyType_HasFeature(tp, Py_TPFLAGS_DICT_SUBCLASS)) return 4;
    if (PyType_HasFeature(tp, Py_TPFLAGS_LIST_SUBCLASS)) return 5;
    return tp == &PySet_Type || PyType_IsSubtype(tp, &PySet_Type) ? 6 : 7;
}

PyObject* c_freeze(PyObject* obj, FreezeOptArgs* optional_args) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    int rule;
    // The builtin containers are neither primitive nor already frozen (see
    // already_frozen), so the first two rules need not be asked.
    if (tp == &PyDict_Type || tp == &PyList_Type || tp == &PyTuple_Type || tp == &PySet_Type) {
        rule = container_rule(tp);
    } else {
        if (is_primitive_value(obj)) return Py_NewRef(obj);
        int frozen = already_frozen(obj);
        if (frozen < 0) return qk::fail("quartz_kit.frozen.c_freeze");
        if (frozen || (rule = container_rule(tp)) == 7) return Py_NewRef(obj);
    }
    // One level of nesting per call: a value that contains itself ends in
    // RecursionError instead of exhausting the stack.
    qk::NestingGuard nesting;
    if (!nesting.enter(" while freezing an object")) return qk::fail("quartz_kit.frozen.c_freeze");
    PyObject* result;
    switch (rule) {
        case 3: result = freeze_tuple_items(obj); break;
        case 4: result = to_frozen_dict(obj, optional_args); break;
        case 5: result = to_frozen_list(obj); break;
        default: result = to_frozen_set(obj); break;
    }
    if (!result) qk::add_traceback("quartz_kit.frozen.c_freeze");
    return result;
}

// Exported as "freeze": c_freeze with the default options.
PyObject* freeze_native(PyObject* obj, int /*skip_dispatch*/) noexcept {
    PyObject* result = c_freeze(obj, nullptr);
    if (!result) qk::add_traceback("quartz_kit.frozen.freeze");
    return result;
}

int is_primitive_native(PyObject* obj, int /*skip_dispatch*/) noexcept {
    return is_primitive_value(obj) ? *qk::common.TRUE : *qk::common.FALSE;
}

// ---------------------------------------------------------------------------
// FrozenDict construction
// ---------------------------------------------------------------------------

inline FrozenDictObject* FD(PyObject* o) noexcept { return reinterpret_cast<FrozenDictObject*>(o); }
inline PyObject* OBJ(FrozenDictObject* o) noexcept { return reinterpret_cast<PyObject*>(o); }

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

// What a pass over a dict's entries finds, without running Python code.
struct DictShape {
    int32_t kinds = qk::frozen::KEY_PLAIN;  // mapping_kinds of the keys (0: not all plain, or clashing)
    bool primitive_values = true;           // every value is primitive: freezing leaves it as it is
};

DictShape dict_shape(PyObject* d) noexcept {
    DictShape shape;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) {
        int32_t kinds = plain_key_kinds(key);
        if (!kinds) return {0, false};
        shape.kinds |= kinds;
        if (shape.primitive_values && !is_primitive_value(value)) shape.primitive_values = false;
    }
    shape.kinds = mapping_kinds(shape.kinds);
    return shape;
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
    h.cached_hash = *qk::common.NOT_SET_SENTINEL;
    h.size = *qk::common.PY_ZERO;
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

extern FrozenDictVTable frozen_dict_vtable;

// Allocation through BasicHashable, then the fields every later step relies
// on: the method table, the caches at None and an unset hash record.
//
// The instance stays out of the collector's sight until constructed() (it
// owns nothing to traverse meanwhile): construction runs Python code, which
// could otherwise reach the still-empty mapping through gc.get_objects() and
// have its listings and its hash computed and cached for good.
PyObject* alloc_frozen_dict(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* self = BasicHashable->tp_new(type, args, kwds);
    if (!self) return nullptr;
    PyObject_GC_UnTrack(self);
    FrozenDictObject* fd = FD(self);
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
    if (!cinit_signature.parse_tuple(args, kwds, a) || !construct(FD(self.get()), a[0] ? a[0] : Py_None))
        return qk::fail("quartz_kit.frozen.FrozenDict.__cinit__");
    return constructed(self);
}

// A call of FrozenDict itself (never inherited by subtypes, which take the
// generic type call): the same construction without the argument tuple and
// the __init__ call of the generic path. That __init__ parses the very
// arguments construction has just accepted and does nothing else, and the
// type is immutable, so skipping it cannot be seen. Saves 45 ns of the
// 390 ns of a 10-entry FrozenDict(d).
PyObject* fd_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Ref self = Ref::steal(alloc_frozen_dict(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
    if (!self) return nullptr;
    PyObject* a[1];
    if (!cinit_signature.parse(args, PyVectorcall_NARGS(nargsf), kwnames, a) ||
        !construct(FD(self.get()), a[0] ? a[0] : Py_None))
        return qk::fail("quartz_kit.frozen.FrozenDict.__cinit__");
    return constructed(self);
}

// FrozenDict(pairs of d), made straight from d (the type's own construction,
// whose __init__ does nothing).
PyObject* new_frozen_dict_from_dict(PyObject* d) noexcept {
    Ref self = Ref::steal(alloc_frozen_dict(&FrozenDict_Type, nullptr, nullptr));
    if (!self) return nullptr;
    Contents c;
    if (!fill_from_dict(c, d) || !store_contents(FD(self.get()), c))
        return qk::fail("quartz_kit.frozen.FrozenDict.__cinit__");
    return constructed(self);
}

int fd_init(PyObject*, PyObject* args, PyObject* kwds) noexcept {
    static qk::Signature<1> sig{"__init__", {"data"}, 1, 0};
    PyObject* a[1];
    if (!sig.parse_tuple(args, kwds, a)) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict.__init__");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// FrozenDict method table
// ---------------------------------------------------------------------------

PyObject* py_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_get_hash(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

template <class F>
void* native(F* f) noexcept {
    return reinterpret_cast<void*>(f);
}

// Runs a Python-level override of `name` when the instance may carry one.
// 0: none, run the native body; 1: *result holds the override's result;
// -1: error.
int find_override(FrozenDictObject* self, int skip_dispatch, PyObject* name, void* py_method,
                  PyObject* const* args, size_t nargs, PyObject** result) noexcept {
    *result = nullptr;
    if (skip_dispatch || !qk::may_override(OBJ(self))) return 0;
    return qk::dispatch_override(OBJ(self), name, py_method, args, nargs, result);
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
// check (PyErr_Occurred is 2 ns of a 28 ns get() miss).
inline PyObject* plain_get(FrozenDictObject* self, PyObject* key, PyObject* deflt) noexcept {
    PyObject* value = PyDict_GetItemWithError(self->hash.data, key);
    QK_ASSERT(value || !PyErr_Occurred());
    return Py_NewRef(value ? value : deflt);
}

PyObject* fd__get(FrozenDictObject* self, PyObject* key, GetOptArgs* optional_args) noexcept {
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
    int found = find_override(self, skip_dispatch, names.get, native(py_get), args, 2, &override_result);
    if (found) {
        if (found < 0) qk::add_traceback("quartz_kit.frozen.FrozenDict.get");
        return override_result;
    }
    GetOptArgs inner = {1, deflt};
    PyObject* result = self->vtab->_get(self, key, &inner);
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.get");
    return result;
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

PyObject* cached_listing(FrozenDictObject* self, PyObject** cache, PyObject* (*build)(PyObject*),
                         const char* where) noexcept {
    PyObject* list = listing_cache(self, cache, build);
    PyObject* result = list ? list_copy(list) : nullptr;
    if (!result) qk::add_traceback(where);
    return result;
}

PyObject* fd_keys(FrozenDictObject* self, int skip_dispatch) noexcept {
    PyObject* result;
    int found = find_override(self, skip_dispatch, names.keys, native(py_keys), nullptr, 0, &result);
    if (found) {
        if (found < 0) qk::add_traceback("quartz_kit.frozen.FrozenDict.keys");
        return result;
    }
    return cached_listing(self, &self->_keys, PyDict_Keys, "quartz_kit.frozen.FrozenDict.keys");
}

PyObject* fd_values(FrozenDictObject* self, int skip_dispatch) noexcept {
    PyObject* result;
    int found = find_override(self, skip_dispatch, names.values, native(py_values), nullptr, 0, &result);
    if (found) {
        if (found < 0) qk::add_traceback("quartz_kit.frozen.FrozenDict.values");
        return result;
    }
    return cached_listing(self, &self->_values, PyDict_Values, "quartz_kit.frozen.FrozenDict.values");
}

PyObject* fd_items(FrozenDictObject* self, int skip_dispatch) noexcept {
    PyObject* result;
    int found = find_override(self, skip_dispatch, names.items, native(py_items), nullptr, 0, &result);
    if (found) {
        if (found < 0) qk::add_traceback("quartz_kit.frozen.FrozenDict.items");
        return result;
    }
    return cached_listing(self, &self->_items, PyDict_Items, "quartz_kit.frozen.FrozenDict.items");
}

int fd__contains(FrozenDictObject* self, PyObject* key) noexcept {
    int member = key_set_contains(self, key);
    if (member < 0) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict._contains");
        return 0;
    }
    return member;
}

qk::native_long fd_get_hash(FrozenDictObject* self, int skip_dispatch) noexcept {
    PyObject* raw;
    int found = find_override(self, skip_dispatch, names.get_hash, native(py_get_hash), nullptr, 0, &raw);
    if (found) {
        Ref result = Ref::steal(raw);
        qk::native_long h = found > 0 ? qk::to_long(result.get()) : -1;
        if (h == -1 && PyErr_Occurred()) {
            qk::add_traceback("quartz_kit.frozen.FrozenDict.get_hash");
            return 0;
        }
        return h;
    }
    qk::native_long h = self->hash.hash_getter(&self->hash);
    if (h == -1 && PyErr_Occurred()) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict.get_hash");
        return 0;
    }
    return h;
}

// Decided from the real type: the data of anything else cannot be read as a
// hash record, whatever its `__class__` says.
int fd__eq(FrozenDictObject* self, PyObject* other) noexcept {
    if (!PyObject_TypeCheck(other, &FrozenDict_Type)) return *qk::common.FALSE;
    int equal = qk::Dict_EQ(&self->hash, &FD(other)->hash);
    if (equal < 0) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict._eq");
        return 0;
    }
    return equal;
}

int fd__ne(FrozenDictObject* self, PyObject* other) noexcept {
    if (!PyObject_TypeCheck(other, &FrozenDict_Type)) return *qk::common.TRUE;
    int differ = qk::Dict_NE(&self->hash, &FD(other)->hash);
    if (differ < 0) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict._ne");
        return 0;
    }
    return differ;
}

FrozenDictVTable frozen_dict_vtable = {
    fd__get, fd_get, fd_keys, fd_values, fd_items, fd__contains, fd_get_hash, fd__eq, fd__ne,
};

inline bool plain_lookup(FrozenDictObject* self, PyObject* key) noexcept {
    return self->key_kinds && self->vtab->_contains == fd__contains &&
           kinds_compatible(self->key_kinds, plain_key_kinds(key));
}

// ---------------------------------------------------------------------------
// FrozenDict Python interface
// ---------------------------------------------------------------------------

PyObject* py_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"get", {"key", "default"}, 2, 1};
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict.get");
        return nullptr;
    }
    FrozenDictObject* fd = FD(self);
    // What fd_get does with skip_dispatch set, when _get is this module's and
    // the key plain, without the two calls in between (3 ns of a 26 ns miss).
    if (fd->vtab->_get == fd__get && plain_lookup(fd, a[0])) [[likely]]
        return plain_get(fd, a[0], a[1] ? a[1] : Py_None);
    GetOptArgs optional_args = {a[1] ? 1 : 0, a[1]};
    PyObject* result = fd_get(fd, a[0], 1, &optional_args);
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.get");
    return result;
}

#define QK_LISTING_METHOD(pyname, body, name, qualname)                                          \
    PyObject* pyname(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept { \
        PyObject* result = qk::check_no_args(name, nargs, kwnames) ? body(FD(self), 1) : nullptr;   \
        if (!result) qk::add_traceback(qualname);                                                          \
        return result;                                                                             \
    }
QK_LISTING_METHOD(py_keys, fd_keys, "keys", "quartz_kit.frozen.FrozenDict.keys")
QK_LISTING_METHOD(py_values, fd_values, "values", "quartz_kit.frozen.FrozenDict.values")
QK_LISTING_METHOD(py_items, fd_items, "items", "quartz_kit.frozen.FrozenDict.items")

PyObject* py_get_hash(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("get_hash", nargs, kwnames)) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict.get_hash");
        return nullptr;
    }
    qk::native_long h = fd_get_hash(FD(self), 1);
    if (h == 0 && PyErr_Occurred()) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict.get_hash");
        return nullptr;
    }
    return qk::from_long(h);
}

Py_ssize_t fd_length(PyObject* self) noexcept { return FD(self)->hash.size; }

int fd_contains(PyObject* self, PyObject* key) noexcept {
    FrozenDictObject* fd = FD(self);
    int member = fd->vtab->_contains(fd, key);
    if (member == 0 && PyErr_Occurred()) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict.__contains__");
        return -1;
    }
    return member != 0;
}

void raise_key_error(PyObject* key) noexcept {
    Ref args = Ref::steal(PyTuple_Pack(1, key));  // a tuple key must not become the exception's args
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

PyObject* fd_subscript(PyObject* self, PyObject* key) noexcept {
    FrozenDictObject* fd = FD(self);
    if (fd->vtab->_get == fd__get && plain_lookup(fd, key)) [[likely]] {
        if (PyObject* value = PyDict_GetItemWithError(fd->hash.data, key)) return Py_NewRef(value);
    } else {
        int member = fd->vtab->_contains(fd, key);
        if (member) {
            PyObject* value = fd->vtab->_get(fd, key, nullptr);
            if (!value) qk::add_traceback("quartz_kit.frozen.FrozenDict.__getitem__");
            return value;
        }
    }
    if (!PyErr_Occurred()) raise_key_error(key);
    qk::add_traceback("quartz_kit.frozen.FrozenDict.__getitem__");
    return nullptr;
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
    int found = find_override(fd, 0, names.keys, native(py_keys), nullptr, 0, &result);
    if (found) return result;
    return Py_XNewRef(listing_cache(fd, &fd->_keys, PyDict_Keys));
}

PyObject* fd_iter(PyObject* self) noexcept {
    Ref keys = Ref::steal(iteration_keys(FD(self)));
    PyObject* it = keys ? PyObject_GetIter(keys.get()) : nullptr;
    if (!it) qk::add_traceback("quartz_kit.frozen.FrozenDict.__iter__");
    return it;
}

// The keys of iteration, last first (the sequence protocol would take the
// length and integer keys instead).
PyObject* py_reversed(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Ref keys = Ref::steal(qk::check_no_args("__reversed__", nargs, kwnames) ? iteration_keys(FD(self)) : nullptr);
    PyObject* it = keys ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), keys.get()) : nullptr;
    if (!it) qk::add_traceback("quartz_kit.frozen.FrozenDict.__reversed__");
    return it;
}

Py_hash_t fd_hash(PyObject* self) noexcept {
    FrozenDictObject* fd = FD(self);
    qk::native_long h = fd->vtab->get_hash(fd, 0);
    if (h == 0 && PyErr_Occurred()) {
        qk::add_traceback("quartz_kit.frozen.FrozenDict.__hash__");
        return -1;
    }
    Py_hash_t wide = static_cast<Py_hash_t>(h);
    return wide == -1 ? -2 : wide;
}

// Adds a note to the pending exception (shown under its message); a failure
// to add it leaves the exception as it was.
QK_COLD void add_note(const char* text) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    Ref note = Ref::steal(PyUnicode_FromString(text));
    Ref done = Ref::steal(note ? PyObject_CallMethod(exc, "add_note", "O", note.get()) : nullptr);
    if (!done) PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

PyObject* fd_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    const char* where = op == Py_EQ ? "quartz_kit.frozen.FrozenDict.__eq__" : "quartz_kit.frozen.FrozenDict.__ne__";
    if (other != Py_None && !PyObject_TypeCheck(other, &FrozenDict_Type)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(other)->tp_name,
                     FrozenDict_Type.tp_name);
        add_note("A FrozenDict compares only with a FrozenDict or None: compare dict(fd) == d, "
                 "or freeze(d) == fd.");
        qk::add_traceback(where);
        return nullptr;
    }
    FrozenDictObject* fd = FD(self);
    int result = op == Py_EQ ? fd->vtab->_eq(fd, other) : fd->vtab->_ne(fd, other);
    if (result == 0 && PyErr_Occurred()) {
        qk::add_traceback(where);
        return nullptr;
    }
    return PyBool_FromLong(result != 0);
}

PyObject* fd_repr(PyObject* self) noexcept {
    Ref name = Ref::steal(class_name(self));
    Ref data = Ref::borrow(FD(self)->hash.data);  // the values' __repr__ may replace it (see fd__get)
    Ref shown = Ref::steal(!name ? nullptr
                           : data ? PyObject_Format(data.get(), names.empty)
                                  : PyUnicode_FromString("{}"));
    PyObject* result = shown ? PyUnicode_FromFormat("%U(%U)", name.get(), shown.get()) : nullptr;
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.__repr__");
    return result;
}

// Through the instance's __repr__, so that a subclass's is used.
PyObject* fd_str(PyObject* self) noexcept {
    PyObject* result = PyObject_CallMethodNoArgs(self, names.repr);
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.__str__");
    return result;
}

// The cycle collector sees every reference the instance owns, `data` too: a
// stored value may refer back to the mapping.
int fd_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    if (BasicHashable->tp_traverse) {
        int err = BasicHashable->tp_traverse(self, visit, arg);
        if (err) return err;
    }
    FrozenDictObject* fd = FD(self);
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
    if (BasicHashable->tp_clear) BasicHashable->tp_clear(self);
    FrozenDictObject* fd = FD(self);
    fd->key_kinds = 0;
    fd->hash.size = *qk::common.PY_ZERO;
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
    Py_TRASHCAN_BEGIN(self, fd_dealloc)
    FrozenDictObject* fd = FD(self);
    Py_CLEAR(fd->_fast_keys);
    Py_CLEAR(fd->_keys);
    Py_CLEAR(fd->_values);
    Py_CLEAR(fd->_items);
    Py_CLEAR(fd->hash.data);
    if (PyType_IS_GC(BasicHashable)) PyObject_GC_Track(self);
    BasicHashable->tp_dealloc(self);
    Py_TRASHCAN_END
}

// The stored objects are handed out as copies of the same type and contents
// (the key set copied with its stored hashes), so that no caller can change
// the mapping through them.
PyObject* get_fast_keys(PyObject* self, void*) noexcept {
    PyObject* keys = FD(self)->_fast_keys;
    return keys && keys != Py_None ? PySet_New(keys) : Py_NewRef(Py_None);
}
PyObject* get_keys(PyObject* self, void*) noexcept { return list_copy(FD(self)->_keys); }
PyObject* get_values(PyObject* self, void*) noexcept { return list_copy(FD(self)->_values); }
PyObject* get_items(PyObject* self, void*) noexcept { return list_copy(FD(self)->_items); }

// ---------------------------------------------------------------------------
// Derived mappings: fromkeys, copy, |, set, delete, update
// ---------------------------------------------------------------------------
//
// A derived FrozenDict starts from copies of the instance's data dict and key
// set (made with their stored hashes: no key is hashed and no value frozen
// again) and enters the new entries as construction does.

inline bool is_null(PyObject* obj) noexcept { return PyObject_TypeCheck(obj, &NullFrozenDict_Type); }

// The contents of `fd`: a NullFrozenDict has no member, so none. A mapping of
// plain keys leaves its key set to be made from the copied dict (see Contents).
bool copy_contents(Contents& c, FrozenDictObject* fd) noexcept {
    PyObject* data = fd->hash.data;
    if (!data || fd->_fast_keys == Py_None || is_null(OBJ(fd))) {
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
    if (!self || !store_contents(FD(self.get()), c)) return nullptr;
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
        if (is_null(other) || !FD(other)->hash.data) return true;
        Ref entries = Ref::steal(dict_snapshot(FD(other)->hash.data));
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
    bool ok = left ? copy_contents(c, FD(a)) && merge_mapping(c, b)
                   : static_cast<bool>(c.data = Ref::steal(PyDict_New())) && merge_mapping(c, a) &&
                         merge_mapping(c, b);
    PyObject* result = ok ? new_from_contents(c) : nullptr;
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.__or__");
    return result;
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
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.fromkeys");
    return result;
}

// The mapping itself, being immutable. An instance of a Python subclass may
// carry state of its own, so it gets a new instance from its class (built
// from a dict of the entries; a NullFrozenDict subclass from no argument).
PyObject* py_copy(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("copy", nargs, kwnames)) return qk::fail("quartz_kit.frozen.FrozenDict.copy");
    PyTypeObject* tp = Py_TYPE(self);
    if (tp == &FrozenDict_Type || tp == &NullFrozenDict_Type) return Py_NewRef(self);
    PyObject* data = FD(self)->hash.data;
    Ref entries = Ref::steal(is_null(self) ? nullptr : data ? PyDict_Copy(data) : PyDict_New());
    if (!entries && PyErr_Occurred()) return qk::fail("quartz_kit.frozen.FrozenDict.copy");
    PyObject* result = entries ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(tp), entries.get())
                               : PyObject_CallNoArgs(reinterpret_cast<PyObject*>(tp));
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.copy");
    return result;
}

PyObject* py_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"set", {"key", "value"}, 2, 2};
    PyObject* a[2];
    Contents c;
    PyObject* result = sig.parse(args, nargs, kwnames, a) && copy_contents(c, FD(self)) &&
                               add_entry(c, a[0], a[1], false)
                           ? new_from_contents(c)
                           : nullptr;
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.set");
    return result;
}

PyObject* py_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"delete", {"key"}, 1, 1};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return qk::fail("quartz_kit.frozen.FrozenDict.delete");
    int member = is_null(self) ? 0 : key_set_contains(FD(self), a[0]);
    if (member <= 0) {
        if (member == 0) raise_key_error(a[0]);
        return qk::fail("quartz_kit.frozen.FrozenDict.delete");
    }
    Contents c;
    if (!copy_contents(c, FD(self)) || PyDict_DelItem(c.data.get(), a[0]) < 0 ||
        (c.keys && PySet_Discard(c.keys.get(), a[0]) < 0))
        return qk::fail("quartz_kit.frozen.FrozenDict.delete");
    PyObject* result = new_from_contents(c);
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.delete");
    return result;
}

PyObject* py_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"update", {"other"}, 1, 1};
    PyObject* a[1];
    Contents c;
    int mapping = sig.parse(args, nargs, kwnames, a) ? is_mapping(a[0]) : -1;
    bool ok = mapping >= 0 && copy_contents(c, FD(self)) &&
              (mapping ? merge_mapping(c, a[0]) : add_pairs(c, a[0], false));
    PyObject* result = ok ? new_from_contents(c) : nullptr;
    if (!result) qk::add_traceback("quartz_kit.frozen.FrozenDict.update");
    return result;
}

PyGetSetDef fd_getset[] = {
    {"_fast_keys", get_fast_keys, nullptr, nullptr, nullptr},
    {"_keys", get_keys, nullptr, nullptr, nullptr},
    {"_values", get_values, nullptr, nullptr, nullptr},
    {"_items", get_items, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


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

PyMappingMethods fd_as_mapping = {
    .mp_length = fd_length,
    .mp_subscript = fd_subscript,
    .mp_ass_subscript = nullptr,
};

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

PyNumberMethods fd_as_number = {.nb_or = fd_or};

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

// ---------------------------------------------------------------------------
// NullFrozenDict
// ---------------------------------------------------------------------------

PyObject* py_null_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_null_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_null_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* py_null_compute_hash(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The listings are module globals looked up at every call, so rebinding
// one of them in the module changes what the listing returns.
PyObject* null_listing(FrozenDictObject* self, int skip_dispatch, PyObject* name, void* py_method,
                       PyObject* global, const char* where) noexcept {
    PyObject* result;
    int found = find_override(self, skip_dispatch, name, py_method, nullptr, 0, &result);
    if (!found) result = qk::lookup_global(record, global);
    if (!result) qk::add_traceback(where);
    return result;
}

PyObject* null_keys(FrozenDictObject* self, int skip_dispatch) noexcept {
    return null_listing(self, skip_dispatch, names.keys, native(py_null_keys), names.NULL_TUPLE,
                        "quartz_kit.frozen.NullFrozenDict.keys");
}

PyObject* null_values(FrozenDictObject* self, int skip_dispatch) noexcept {
    return null_listing(self, skip_dispatch, names.values, native(py_null_values), names.NONE_TUPLE,
                        "quartz_kit.frozen.NullFrozenDict.values");
}

PyObject* null_items(FrozenDictObject* self, int skip_dispatch) noexcept {
    return null_listing(self, skip_dispatch, names.items, native(py_null_items), names.NONE_ITEMS_TUPLE,
                        "quartz_kit.frozen.NullFrozenDict.items");
}

void raise_no_hashing() noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "NullFrozenDict does not support hashing");
}

qk::native_long null__compute_hash(FrozenDictObject* self, int skip_dispatch) noexcept {
    PyObject* raw;
    int found =
        find_override(self, skip_dispatch, names._compute_hash, native(py_null_compute_hash), nullptr, 0, &raw);
    if (found) {
        Ref result = Ref::steal(raw);
        qk::native_long h = found > 0 ? qk::to_long(result.get()) : -1;
        if (h == -1 && PyErr_Occurred()) {
            qk::add_traceback("quartz_kit.frozen.NullFrozenDict._compute_hash");
            return 0;
        }
        return h;
    }
    raise_no_hashing();
    qk::add_traceback("quartz_kit.frozen.NullFrozenDict._compute_hash");
    return 0;
}

NullFrozenDictVTable null_frozen_dict_vtable = {
    {fd__get, fd_get, null_keys, null_values, null_items, fd__contains, fd_get_hash, fd__eq, fd__ne},
    null__compute_hash,
};

QK_LISTING_METHOD(py_null_keys, null_keys, "keys", "quartz_kit.frozen.NullFrozenDict.keys")
QK_LISTING_METHOD(py_null_values, null_values, "values", "quartz_kit.frozen.NullFrozenDict.values")
QK_LISTING_METHOD(py_null_items, null_items, "items", "quartz_kit.frozen.NullFrozenDict.items")
#undef QK_LISTING_METHOD

PyObject* py_null_compute_hash(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (qk::check_no_args("_compute_hash", nargs, kwnames)) {
        qk::native_long h = null__compute_hash(FD(self), 1);
        if (!(h == 0 && PyErr_Occurred())) return qk::from_long(h);
    }
    qk::add_traceback("quartz_kit.frozen.NullFrozenDict._compute_hash");
    return nullptr;
}

PyObject* null_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    PyObject* self = fd_new(type, args, kwds);
    if (self) FD(self)->vtab = &null_frozen_dict_vtable.base;
    return self;
}

// Runs again on every __init__ call, returning the hash record to unset.
int null_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    if (!qk::check_no_args_tuple("__init__", args, kwds)) {
        qk::add_traceback("quartz_kit.frozen.NullFrozenDict.__init__");
        return -1;
    }
    FrozenDictObject* fd = FD(self);
    init_hash_record(fd->hash, qk::hash_not_set);
    Ref data = Ref::steal(PyDict_New());
    if (data) fd->base.flag = *qk::common.FALSE;
    Ref key = Ref::steal(data ? qk::lookup_global(record, names.NULL_KEY) : nullptr);
    if (!key || PyDict_SetItem(data.get(), key.get(), Py_None) < 0) {
        qk::add_traceback("quartz_kit.frozen.NullFrozenDict.__init__");
        return -1;
    }
    fd->key_kinds = 0;  // the data no longer matches the key set
    Py_XSETREF(fd->hash.data, data.release());
    return 0;
}

int null_contains(PyObject*, PyObject*) noexcept { return 0; }

PyObject* null_subscript(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

Py_hash_t null_hash(PyObject*) noexcept {
    raise_no_hashing();
    qk::add_traceback("quartz_kit.frozen.NullFrozenDict.__hash__");
    return -1;
}

// == looks at the other object's real type only; != asks the instance's own
// __eq__ (a subclass's override included) and negates its truth value.
PyObject* null_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    if (op == Py_EQ) return PyBool_FromLong(PyType_IsSubtype(Py_TYPE(other), &NullFrozenDict_Type));
    if (op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    Ref equal = Ref::steal(PyObject_CallMethodOneArg(self, names.eq, other));
    int truth = equal ? PyObject_IsTrue(equal.get()) : -1;
    if (truth < 0) {
        qk::add_traceback("quartz_kit.frozen.NullFrozenDict.__ne__");
        return nullptr;
    }
    return PyBool_FromLong(!truth);
}

PyObject* null_repr(PyObject* self) noexcept {
    Ref name = Ref::steal(class_name(self));
    PyObject* result = name ? PyUnicode_FromFormat("%U()", name.get()) : nullptr;
    if (!result) qk::add_traceback("quartz_kit.frozen.NullFrozenDict.__repr__");
    return result;
}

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

// ---------------------------------------------------------------------------
// Thawing: the plain, mutable equivalent of a frozen value
// ---------------------------------------------------------------------------
//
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
        if (!thawed || PyDict_SetItem(out.get(), PyTuple_GET_ITEM(entries.get(), i), thawed.get()) < 0)
            return nullptr;
    }
    return out.release();
}

PyObject* thaw_dict(PyObject* d) noexcept {
    return thaw_mapping(d, PyDict_CheckExact(d) ? dict_shape(d).kinds : 0);
}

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
        case MAPPING: result = thaw_dict(obj); break;
        case FROZEN_MAPPING: {
            Ref data = Ref::borrow(FD(obj)->hash.data);
            result = thaw_mapping(data.get(), FD(obj)->key_kinds);
            break;
        }
        case SEQUENCE: result = thaw_sequence(obj); break;
        default: result = PySet_New(obj); break;
    }
    if (!result) qk::add_traceback("quartz_kit.frozen.c_thaw");
    return result;
}

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

PyObject* py_freeze(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"freeze", {"obj"}, 1, 1};
    PyObject* a[1];
    PyObject* result = sig.parse(args, nargs, kwnames, a) ? freeze_native(a[0], 1) : nullptr;
    if (!result) qk::add_traceback("quartz_kit.frozen.freeze");
    return result;
}

PyObject* py_is_primitive(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"is_primitive", {"obj"}, 1, 1};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) {
        qk::add_traceback("quartz_kit.frozen.is_primitive");
        return nullptr;
    }
    return PyBool_FromLong(is_primitive_native(a[0], 1) == *qk::common.TRUE);
}

PyObject* py_thaw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"thaw", {"obj"}, 1, 1};
    PyObject* a[1];
    PyObject* result = sig.parse(args, nargs, kwnames, a) ? c_thaw(a[0]) : nullptr;
    if (!result) qk::add_traceback("quartz_kit.frozen.thaw");
    return result;
}

PyMethodDef module_functions[] = {
    {"freeze", qk::as_method(py_freeze), METH_FASTCALL | METH_KEYWORDS,
     "freeze(obj)\n--\n\nfreeze(obj)\n\nFreeze an object by making it immutable and thus hashable."},
    {"is_primitive", qk::as_method(py_is_primitive), METH_FASTCALL | METH_KEYWORDS,
     "is_primitive(obj)\n--\n\nis_primitive(obj) -> bool"},
    {"thaw", qk::as_method(py_thaw), METH_FASTCALL | METH_KEYWORDS,
     "thaw(obj)\n--\n\nthaw(obj)\n\nThe plain, mutable equivalent of a frozen value: FrozenDict becomes dict, tuple list and\n"
     "frozenset set, recursively; keys and set elements stay as they are."},
};

// ---------------------------------------------------------------------------
// Module set-up
// ---------------------------------------------------------------------------

int setup_types(PyObject* module) noexcept {
    PyTypeObject* base = qk::import_type("quartz_kit.utils", "BasicHashable", qk::BASIC_HASHABLE_SIZE);
    if (!base) return -1;
    Py_XSETREF(BasicHashable, base);
    FrozenDict_Type.tp_base = BasicHashable;
    if (qk::ready_type(module, &FrozenDict_Type, &frozen_dict_vtable) < 0) return -1;
    if (qk::ready_type(module, &NullFrozenDict_Type, &null_frozen_dict_vtable) < 0) return -1;
    // A virtual subclass of collections.abc.Mapping, for isinstance() and the
    // libraries that accept any mapping.
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref mapping = Ref::steal(abc ? PyObject_GetAttrString(abc.get(), "Mapping") : nullptr);
    Ref registered = Ref::steal(
        mapping ? PyObject_CallMethod(mapping.get(), "register", "O", reinterpret_cast<PyObject*>(&FrozenDict_Type))
                : nullptr);
    if (!registered) return -1;
    Py_XSETREF(mapping_abc, mapping.release());
    return 0;
}

int set_global(PyObject* module, const char* name, PyObject* stolen) noexcept {
    Ref value = Ref::steal(stolen);
    if (!value) return -1;
    return PyObject_SetAttrString(module, name, value.get());
}

int body(PyObject* module) noexcept {
    default_return_items = *qk::common.FALSE;
    Ref module_name = Ref::steal(PyUnicode_FromString("quartz_kit.frozen"));
    if (!module_name) return -1;
    for (PyMethodDef& def : module_functions)
        if (set_global(module, def.ml_name, PyCFunction_NewEx(&def, nullptr, module_name.get())) < 0) return -1;

    Ref null_key = Ref::steal(PyUnicode_InternFromString("__null__"));
    if (!null_key || PyObject_SetAttrString(module, "NULL_KEY", null_key.get()) < 0) return -1;
    if (set_global(module, "NULL_TUPLE", PyTuple_Pack(1, null_key.get())) < 0) return -1;
    if (set_global(module, "NONE_TUPLE", PyTuple_Pack(1, Py_None)) < 0) return -1;
    Ref none_item = Ref::steal(PyTuple_Pack(2, null_key.get(), Py_None));
    if (!none_item || set_global(module, "NONE_ITEMS_TUPLE", PyTuple_Pack(1, none_item.get())) < 0) return -1;
    return set_global(module, "NULL_FROZEN_DICT", PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&NullFrozenDict_Type)));
}

static_assert(std::is_convertible_v<decltype(&freeze_native), quartz_kit::FreezeFunc> &&
              std::is_convertible_v<decltype(&c_freeze), quartz_kit::CFreezeFunc> &&
              std::is_convertible_v<decltype(&is_primitive_native), quartz_kit::IsPrimitiveFunc>);

const qk::Export exports[] = {
    {"freeze", native(freeze_native), quartz_kit::SIG_FREEZE},
    {"c_freeze", native(c_freeze), quartz_kit::SIG_C_FREEZE},
    {"is_primitive", native(is_primitive_native), quartz_kit::SIG_IS_PRIMITIVE},
};

const qk::TypeImport imports[] = {
    {"builtins", "type", qk::HEAP_TYPE_SIZE, &builtin_type, nullptr},
    {"builtins", "bool", static_cast<Py_ssize_t>(sizeof(PyLongObject)), &builtin_bool, nullptr},
    {"quartz_kit.utils", "HashableValues", qk::HASHABLE_SIZE, &HashableValues, &HashableValues_vtable},
    {"quartz_kit.utils", "CacheKey", qk::HASHABLE_SIZE, &CacheKey, &CacheKey_vtable},
};

const qk::ModuleSpec spec = {
    .short_name = "frozen",
    .qualname = "quartz_kit.frozen",
    .init_name = "init quartz_kit.frozen",
    .record = &record,
    .build_constants = build_constants,
    .exports = exports,
    .export_count = sizeof(exports) / sizeof(exports[0]),
    .setup_types = setup_types,
    .imports = imports,
    .import_count = sizeof(imports) / sizeof(imports[0]),
    .import_common = true,
    .body = body,
};

}  // namespace

QK_DEFINE_MODULE(frozen, spec)
