// quartz_kit.recency_map: the LRUCache.
#include "recency_map.hpp"

#include "cache_object.hpp"
#include "utils.hpp"

namespace {

using qk::cache::Locked;
using qk::cache::native_key;
using qk::lru::CacheCore;
using qk::lru::LRUCacheObject;
using qk::lru::LRUCacheVTable;

qk::ModuleRecord record;
// The sentinel published as MISSING: None while exported, a fresh object()
// once the module body has run.
PyObject* missing = Py_None;
// The imported types and tables: checked at import, read by nothing after.
PyTypeObject* builtin_type = nullptr;
PyTypeObject* builtin_bool = nullptr;
PyTypeObject* basic_hashable = nullptr;
PyTypeObject* hashable_values = nullptr;
void* hashable_values_vtable = nullptr;
PyTypeObject* cache_key = nullptr;
void* cache_key_vtable = nullptr;
// Default of `thread_safe`, read from FALSE when the module body runs.
int default_thread_safe = 0;
// "keys", interned when the module body runs (update's test for a mapping).
PyObject* str_keys = nullptr;

qk::Export exports[] = {
    {"MISSING", &missing, quartz_kit::SIG_MISSING},
};

const qk::TypeImport imports[] = {
    {"builtins", "type", qk::HEAP_TYPE_SIZE, &builtin_type, nullptr},
    {"builtins", "bool", static_cast<Py_ssize_t>(sizeof(PyLongObject)), &builtin_bool, nullptr},
    {"quartz_kit.utils", "BasicHashable", qk::BASIC_HASHABLE_SIZE, &basic_hashable, nullptr},
    {"quartz_kit.utils", "HashableValues", qk::HASHABLE_SIZE, &hashable_values, &hashable_values_vtable},
    {"quartz_kit.utils", "CacheKey", qk::HASHABLE_SIZE, &cache_key, &cache_key_vtable},
};

// ---------------------------------------------------------------------------
// The object
// ---------------------------------------------------------------------------

inline LRUCacheObject* as_lru(PyObject* o) noexcept { return reinterpret_cast<LRUCacheObject*>(o); }

#define QK_WHERE(name) "quartz_kit.recency_map.LRUCache." name

QK_CACHE_TRAITS(LRUCacheTraits, LRUCacheObject, "quartz_kit.recency_map.LRUCache", "LRUCache", as_lru);

inline bool ready(LRUCacheObject* o, const char* where) noexcept { return qk::cache::ready<LRUCacheTraits>(o, where); }

// The cache an operation works on, read once its lock is held: hashing the
// key, waiting for the lock and the signal handlers run meanwhile may all
// have run Python code, which may have re-initialised the object (a failed
// re-initialisation leaves it without a cache). Null with an exception set
// when the lock was not taken or there is no cache.
inline CacheCore* locked_cache(const Locked& g, LRUCacheObject* o) noexcept {
    if (g.failed()) [[unlikely]]
        return nullptr;
    CacheCore* c = o->cache;
    if (!c) [[unlikely]]
        qk::cache::raise_not_ready(LRUCacheTraits::name);
    return c;
}

inline bool is_thread_safe(const LRUCacheObject* o) noexcept { return qk::cache::is_thread_safe(&o->lock); }

// ---------------------------------------------------------------------------
// Operations shared by the Python methods, the protocol slots and the native
// method table. Each checks for the cache once it holds the lock.
// ---------------------------------------------------------------------------

// New reference to the value, or to `dflt`; null with an exception set. A
// get makes the entry the most recent, a peek leaves recency as it is.
template <bool Touch>
inline PyObject* op_read(LRUCacheObject* o, qk::native_long key, PyObject* key_obj, PyObject* dflt) noexcept {
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return nullptr;
    PyObject* value = dflt;
    int r = Touch ? qk::lru::cache_get(c, key, key_obj, &value) : qk::lru::cache_peek(c, key, key_obj, &value);
    if (r < 0) [[unlikely]]
        return nullptr;
    return Py_NewRef(value);
}

inline PyObject* op_get(LRUCacheObject* o, qk::native_long key, PyObject* key_obj, PyObject* dflt) noexcept {
    return op_read<true>(o, key, key_obj, dflt);
}

// 1, 0, or -1 with an exception set.
inline int op_has(LRUCacheObject* o, qk::native_long key, PyObject* key_obj) noexcept {
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return -1;
    return qk::lru::cache_has(c, key, key_obj);
}

// 0, or -1 with an exception set.
inline int op_set(LRUCacheObject* o, qk::native_long key, PyObject* key_obj, PyObject* value) noexcept {
    Py_ssize_t rc;
    {
        Locked g(&o->lock);
        CacheCore* c = locked_cache(g, o);
        if (!c) [[unlikely]]
            return -1;
        rc = qk::lru::cache_set(c, key, key_obj, value);
    }
    if (rc == qk::shared::func_success()) [[likely]]
        return 0;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Failed to insert into LRU cache");
    return -1;
}

// New reference to the value of a present key (now the most recent), or to
// `dflt`, filed as the key's value; null with an exception set.
inline PyObject* op_setdefault(LRUCacheObject* o, qk::native_long key, PyObject* key_obj, PyObject* dflt) noexcept {
    PyObject* value;
    int r;
    {
        Locked g(&o->lock);
        CacheCore* c = locked_cache(g, o);
        if (!c) [[unlikely]]
            return nullptr;
        r = qk::lru::cache_setdefault(c, key, key_obj, dflt, &value);
        if (r > 0) return Py_NewRef(value);
    }
    if (r == 0) [[likely]]
        return Py_NewRef(dflt);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Failed to insert into LRU cache");
    return nullptr;
}

// 1 removed (*value holds the removed value's reference), 0 absent, -1 error.
inline int op_pop(LRUCacheObject* o, qk::native_long key, PyObject* key_obj, PyObject** value) noexcept {
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return -1;
    return qk::lru::cache_pop(c, key, key_obj, value);
}

// 0, or -1 with an exception set. The removed value is released after the
// lock, so that its finaliser does not run inside the operation.
inline int op_delete(LRUCacheObject* o, qk::native_long key, PyObject* key_obj) noexcept {
    PyObject* value;
    int r = op_pop(o, key, key_obj, &value);
    qk::Ref removed = qk::Ref::steal(r > 0 ? value : nullptr);
    return r < 0 ? -1 : 0;
}

// 0, or -1 with an exception set.
inline int op_clear(LRUCacheObject* o) noexcept {
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return -1;
    qk::lru::cache_clear(c);
    return 0;
}

enum class Collect { keys, values, items, keys_reversed };

// A new list of the keys, values or (key, value) pairs from least to most
// recent (the keys from most to least recent for keys_reversed). Allocating the list and the pairs may run a garbage
// collection, and with it finalisers that change (or re-initialise) the cache; so all of them are allocated first, and
// the cache is read once nothing more can run. A cache that changed size meanwhile is listed again.
PyObject* op_collect(LRUCacheObject* o, Collect what) noexcept {
    Locked g(&o->lock);
    for (;;) {
        if (!locked_cache(g, o)) return nullptr;
        const size_t n = o->cache->size;
        qk::Ref list = qk::Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!list) return nullptr;
        if (what == Collect::items) {
            for (size_t i = 0; i < n; ++i) {
                PyObject* pair = PyTuple_New(2);
                if (!pair) return nullptr;
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
            }
        }
        CacheCore* c = o->cache;
        if (!c || c->size != n) [[unlikely]]
            continue;
        if (what == Collect::keys_reversed) {
            Py_ssize_t i = 0;
            for (qk::lru::CacheNode* node = c->tail; node; node = node->prev, ++i)
                PyList_SET_ITEM(list.get(), i, Py_NewRef(node->key_obj));
            return list.release();
        }
        Py_ssize_t i = 0;
        for (qk::lru::CacheNode* node = c->head; node; node = node->next, ++i) {
            switch (what) {
                case Collect::keys:
                case Collect::keys_reversed:
                    PyList_SET_ITEM(list.get(), i, Py_NewRef(node->key_obj));
                    break;
                case Collect::values:
                    PyList_SET_ITEM(list.get(), i, Py_NewRef(node->value));
                    break;
                default: {
                    PyObject* pair = PyList_GET_ITEM(list.get(), i);
                    PyTuple_SET_ITEM(pair, 0, Py_NewRef(node->key_obj));
                    PyTuple_SET_ITEM(pair, 1, Py_NewRef(node->value));
                }
            }
        }
        return list.release();
    }
}

// Removes the least recently used entry: a new (key, value) pair, or null
// with KeyError when the cache is empty (or another error).
PyObject* op_popitem(LRUCacheObject* o) noexcept {
    // Allocated first: allocating may run finalisers, which must not find the
    // entry half removed.
    qk::Ref pair = qk::Ref::steal(PyTuple_New(2));
    if (!pair) return nullptr;
    PyObject *key_obj, *value;
    {
        Locked g(&o->lock);
        CacheCore* c = locked_cache(g, o);
        if (!c) [[unlikely]]
            return nullptr;
        if (!qk::lru::cache_pop_oldest(c, &key_obj, &value)) {
            PyErr_SetString(PyExc_KeyError, "popitem(): LRUCache is empty");
            return nullptr;
        }
    }
    PyTuple_SET_ITEM(pair.get(), 0, key_obj);
    PyTuple_SET_ITEM(pair.get(), 1, value);
    return pair.release();
}

// ---------------------------------------------------------------------------
// Native method table entries
// ---------------------------------------------------------------------------

void vt_clear(LRUCacheObject* o) noexcept {
    if (op_clear(o) < 0) qk::add_traceback(QK_WHERE("clear"));
}

size_t vt_length(LRUCacheObject* o) noexcept { return o->cache ? o->cache->size : 0; }

int vt__has(LRUCacheObject* o, qk::native_long key, PyObject* key_obj) noexcept {
    int r = op_has(o, key, key_obj);
    if (r < 0) return qk::fail_as(0, QK_WHERE("_has"));
    return r;
}

PyObject* vt__get(LRUCacheObject* o, qk::native_long key, PyObject* key_obj, qk::OptArgs<PyObject*>* opt) noexcept {
    PyObject* r = op_get(o, key, key_obj, qk::opt_or(opt, missing));
    if (!r) return qk::fail(QK_WHERE("_get"));
    return r;
}

void vt__set(LRUCacheObject* o, qk::native_long key, PyObject* key_obj, PyObject* value) noexcept {
    if (op_set(o, key, key_obj, value) < 0) qk::add_traceback(QK_WHERE("_set"));
}

void vt__delete(LRUCacheObject* o, qk::native_long key, PyObject* key_obj) noexcept {
    if (op_delete(o, key, key_obj) < 0) qk::add_traceback(QK_WHERE("_delete"));
}

PyObject* vt__pop(LRUCacheObject* o, qk::native_long key, PyObject* key_obj, qk::OptArgs<PyObject*>* opt) noexcept {
    PyObject* value;
    int r = op_pop(o, key, key_obj, &value);
    if (r > 0) return value;
    if (r == 0) return Py_NewRef(qk::opt_or(opt, missing));
    return qk::fail(QK_WHERE("_pop"));
}

PyObject* vt_get(LRUCacheObject* o, PyObject* key_obj, qk::OptArgs<PyObject*>* opt) noexcept {
    qk::native_long key;
    if (!native_key(key_obj, &key)) return qk::fail(QK_WHERE("get"));
    PyObject* dflt = qk::opt_or(opt, Py_None);
    PyObject* r = op_get(o, key, key_obj, missing);
    if (!r) return qk::fail(QK_WHERE("get"));
    if (r == missing) Py_SETREF(r, Py_NewRef(dflt));
    return r;
}

void vt_set(LRUCacheObject* o, PyObject* key_obj, PyObject* value) noexcept {
    qk::native_long key;
    if (!native_key(key_obj, &key) || op_set(o, key, key_obj, value) < 0) qk::add_traceback(QK_WHERE("set"));
}

void vt_delete(LRUCacheObject* o, PyObject* key_obj) noexcept {
    qk::native_long key;
    if (!native_key(key_obj, &key) || op_delete(o, key, key_obj) < 0) qk::add_traceback(QK_WHERE("delete"));
}

PyObject* vt_pop(LRUCacheObject* o, PyObject* key_obj, qk::OptArgs<PyObject*>* opt) noexcept {
    qk::native_long key;
    PyObject* value;
    int r;
    if (!native_key(key_obj, &key) || (r = op_pop(o, key, key_obj, &value)) < 0) return qk::fail(QK_WHERE("pop"));
    return r > 0 ? value : Py_NewRef(qk::opt_or(opt, Py_None));
}

PyObject* collect(LRUCacheObject* o, Collect what, const char* where) noexcept {
    PyObject* r = op_collect(o, what);
    if (!r) return qk::fail(where);
    return r;
}

PyObject* vt__collect_keys(LRUCacheObject* o) noexcept { return collect(o, Collect::keys, QK_WHERE("_collect_keys")); }
PyObject* vt__collect_values(LRUCacheObject* o) noexcept {
    return collect(o, Collect::values, QK_WHERE("_collect_values"));
}
PyObject* vt__collect_items(LRUCacheObject* o) noexcept {
    return collect(o, Collect::items, QK_WHERE("_collect_items"));
}

// `_get` for a key given by its native key and an equality test.
PyObject* vt__get_matching(LRUCacheObject* o, qk::native_long key, quartz_kit::LRUCacheKeyMatch equal, void* context,
                           qk::OptArgs<PyObject*>* opt) noexcept {
    const qk::lru::KeyTest test{equal, context};
    PyObject* value = qk::opt_or(opt, missing);
    {
        Locked g(&o->lock);
        CacheCore* c = locked_cache(g, o);
        if (c && qk::lru::cache_get(c, key, &test, &value) >= 0) [[likely]]
            return Py_NewRef(value);
    }
    return qk::fail(QK_WHERE("_get_matching"));
}

const LRUCacheVTable vtable = {
    .clear = vt_clear,
    .length = vt_length,
    ._has = vt__has,
    ._get = vt__get,
    ._set = vt__set,
    ._delete = vt__delete,
    ._pop = vt__pop,
    ._lock_it = qk::cache::vt_lock_it<LRUCacheTraits>,
    ._unlock_it = qk::cache::vt_unlock_it<LRUCacheTraits>,
    .has = qk::cache::vt_has<LRUCacheTraits, vt__has>,
    .get = vt_get,
    .set = vt_set,
    .delete_ = vt_delete,
    .pop = vt_pop,
    ._collect_keys = vt__collect_keys,
    ._collect_values = vt__collect_values,
    ._collect_items = vt__collect_items,
    ._get_matching = vt__get_matching,
};

// ---------------------------------------------------------------------------
// Python methods
// ---------------------------------------------------------------------------

// The shared start of the methods taking a key: parse the arguments and hash
// the key (before anything is locked). False with an exception set and the
// method's traceback entry added on failure.
template <size_t N>
inline bool key_call(qk::Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject* (&a)[N], qk::native_long* key, const char* where) noexcept {
    const bool ok = sig.parse(args, nargs, kwnames, a) && native_key(a[0], key);
    if (!ok) [[unlikely]]
        qk::add_traceback(where);
    return ok;
}

// get (Touch) and peek.
template <bool Touch>
PyObject* py_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{Touch ? "get" : "peek", {"key", "default"}, 2, 1};
    const char* const where = Touch ? QK_WHERE("get") : QK_WHERE("peek");
    PyObject* a[2];
    qk::native_long key;
    if (!key_call(sig, args, nargs, kwnames, a, &key, where)) return nullptr;
    PyObject* dflt = a[1] ? a[1] : Py_None;
    PyObject* r = op_read<Touch>(as_lru(self), key, a[0], dflt);
    if (!r) [[unlikely]]
        return qk::fail(where);
    if (r == missing) [[unlikely]]
        Py_SETREF(r, Py_NewRef(dflt));
    return r;
}

PyObject* py_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"setdefault", {"key", "default"}, 2, 1};
    PyObject* a[2];
    qk::native_long key;
    if (!key_call(sig, args, nargs, kwnames, a, &key, QK_WHERE("setdefault"))) return nullptr;
    PyObject* r = op_setdefault(as_lru(self), key, a[0], a[1] ? a[1] : Py_None);
    if (!r) [[unlikely]]
        return qk::fail(QK_WHERE("setdefault"));
    return r;
}

// One entry of update: hashed and set as `set` does. 0, or -1 with an
// exception set.
inline int update_one(LRUCacheObject* o, PyObject* key_obj, PyObject* value) noexcept {
    qk::native_long key;
    if (!native_key(key_obj, &key)) [[unlikely]]
        return -1;
    return op_set(o, key, key_obj, value);
}

// The (key, value) pairs of an iterable, set in order. 0, or -1 with an
// exception set.
int update_from_pairs(LRUCacheObject* o, PyObject* pairs) noexcept {
    qk::Ref it = qk::Ref::steal(PyObject_GetIter(pairs));
    if (!it) return -1;
    for (Py_ssize_t i = 0;; ++i) {
        qk::Ref item = qk::Ref::steal(PyIter_Next(it.get()));
        if (!item) return PyErr_Occurred() ? -1 : 0;
        qk::Ref seq = qk::Ref::steal(PySequence_Fast(item.get(), ""));
        if (!seq) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Format(PyExc_TypeError, "cannot convert LRUCache.update() sequence element #%zd to a sequence",
                             i);
            }
            return -1;
        }
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        if (n != 2) {
            PyErr_Format(PyExc_ValueError, "LRUCache.update() sequence element #%zd has length %zd; 2 is required", i,
                         n);
            return -1;
        }
        // Held: setting one entry may run code that empties the sequence.
        qk::Ref key = qk::Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0));
        qk::Ref value = qk::Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
        if (update_one(o, key.get(), value.get()) < 0) return -1;
    }
}

// The entries of a mapping, set in the order of its keys(): a dict's own
// entries without a call per key (held while set, and refused once the dict
// changes size under the update, as dict.update does), another mapping's
// through keys() and [].
int update_from_mapping(LRUCacheObject* o, PyObject* mapping) noexcept {
    if (PyDict_CheckExact(mapping)) {
        const Py_ssize_t n = PyDict_GET_SIZE(mapping);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping, &pos, &k, &v)) {
            qk::Ref key = qk::Ref::borrow(k), value = qk::Ref::borrow(v);
            if (update_one(o, key.get(), value.get()) < 0) return -1;
            if (PyDict_GET_SIZE(mapping) != n) {
                PyErr_SetString(PyExc_RuntimeError, "dict mutated during update");
                return -1;
            }
        }
        return 0;
    }
    qk::Ref keys = qk::Ref::steal(PyObject_CallMethodNoArgs(mapping, str_keys));
    if (!keys) return -1;
    qk::Ref it = qk::Ref::steal(PyObject_GetIter(keys.get()));
    if (!it) return -1;
    for (;;) {
        qk::Ref key = qk::Ref::steal(PyIter_Next(it.get()));
        if (!key) return PyErr_Occurred() ? -1 : 0;
        qk::Ref value = qk::Ref::steal(PyObject_GetItem(mapping, key.get()));
        if (!value || update_one(o, key.get(), value.get()) < 0) return -1;
    }
}

// 1 when `obj` has a keys attribute, 0 when not, -1 with an exception set.
int has_keys(PyObject* obj) noexcept {
    if (qk::Ref attr = qk::Ref::steal(PyObject_GetAttr(obj, str_keys))) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// update(mapping_or_pairs=(), /, **kwargs), as a dict's: a mapping's entries
// (an object with keys()), else (key, value) pairs, then the keywords; each
// set in that order, so that the last ones are the most recent.
PyObject* py_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char where[] = QK_WHERE("update");
    LRUCacheObject* o = as_lru(self);
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "update",
                     "at most", Py_ssize_t{1}, "", nargs);
        return qk::fail(where);
    }
    if (!ready(o, where)) return nullptr;
    if (nargs == 1) {
        PyObject* other = args[0];
        const int mapping = PyDict_CheckExact(other) ? 1 : has_keys(other);
        if (mapping < 0 || (mapping ? update_from_mapping(o, other) : update_from_pairs(o, other)) < 0)
            return qk::fail(where);
    }
    if (kwnames) {
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j) {
            if (update_one(o, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) return qk::fail(where);
        }
    }
    Py_RETURN_NONE;
}

PyObject* py_reset_stats(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    LRUCacheObject* o = as_lru(self);
    if (!qk::check_no_args("reset_stats", nargs, kwnames) || !ready(o, QK_WHERE("reset_stats")))
        return qk::fail(QK_WHERE("reset_stats"));
    o->cache->hits = o->cache->misses = 0;
    Py_RETURN_NONE;
}

PyObject* py_has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"has", {"key"}, 1, 1};
    PyObject* a[1];
    qk::native_long key;
    if (!key_call(sig, args, nargs, kwnames, a, &key, QK_WHERE("has"))) return nullptr;
    int r = op_has(as_lru(self), key, a[0]);
    if (r < 0) [[unlikely]]
        return qk::fail(QK_WHERE("has"));
    return PyBool_FromLong(r);
}

PyObject* py_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"set", {"key", "value"}, 2, 2};
    PyObject* a[2];
    qk::native_long key;
    if (!key_call(sig, args, nargs, kwnames, a, &key, QK_WHERE("set"))) return nullptr;
    if (op_set(as_lru(self), key, a[0], a[1]) < 0) [[unlikely]]
        return qk::fail(QK_WHERE("set"));
    Py_RETURN_NONE;
}

PyObject* py_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"delete", {"key"}, 1, 1};
    PyObject* a[1];
    qk::native_long key;
    if (!key_call(sig, args, nargs, kwnames, a, &key, QK_WHERE("delete"))) return nullptr;
    if (op_delete(as_lru(self), key, a[0]) < 0) [[unlikely]]
        return qk::fail(QK_WHERE("delete"));
    Py_RETURN_NONE;
}

PyObject* py_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"pop", {"key", "default"}, 2, 1};
    PyObject* a[2];
    qk::native_long key;
    if (!key_call(sig, args, nargs, kwnames, a, &key, QK_WHERE("pop"))) return nullptr;
    PyObject* value;
    int r = op_pop(as_lru(self), key, a[0], &value);
    if (r < 0) [[unlikely]]
        return qk::fail(QK_WHERE("pop"));
    return r > 0 ? value : Py_NewRef(a[1] ? a[1] : Py_None);
}

PyObject* py_popitem(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* r = qk::check_no_args("popitem", nargs, kwnames) ? op_popitem(as_lru(self)) : nullptr;
    if (!r) return qk::fail(QK_WHERE("popitem"));
    return r;
}

PyObject* py_clear(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("clear", nargs, kwnames) || op_clear(as_lru(self)) < 0) return qk::fail(QK_WHERE("clear"));
    Py_RETURN_NONE;
}

PyObject* py_length(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    LRUCacheObject* o = as_lru(self);
    if (!qk::check_no_args("length", nargs, kwnames)) return qk::fail(QK_WHERE("length"));
    if (!ready(o, QK_WHERE("length"))) return nullptr;
    return PyLong_FromSize_t(o->cache->size);
}

template <Collect what>
PyObject* py_collect(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"keys", "values", "items"};
    static const char* const wheres[] = {QK_WHERE("keys"), QK_WHERE("values"), QK_WHERE("items")};
    const int i = static_cast<int>(what);
    if (!qk::check_no_args(names[i], nargs, kwnames)) return qk::fail(wheres[i]);
    return collect(as_lru(self), what, wheres[i]);
}

PyObject* py_iter_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// A fresh list's iterator, as for __iter__: later changes to the cache do not
// reach it, and it cannot change the cache.
PyObject* py_reversed(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char where[] = QK_WHERE("__reversed__");
    if (!qk::check_no_args("__reversed__", nargs, kwnames)) return qk::fail(where);
    qk::Ref keys = qk::Ref::steal(collect(as_lru(self), Collect::keys_reversed, where));
    if (!keys) return nullptr;
    return PyObject_GetIter(keys.get());
}

PyObject* py_reduce(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (qk::check_no_args("__reduce__", nargs, kwnames)) PyErr_SetString(PyExc_TypeError, "LRUCache cannot be pickled");
    return qk::fail(QK_WHERE("__reduce__"));
}

// Reports the native memory too, so that sys.getsizeof shows the slot table
// growing (or, under churn, not growing).
PyObject* py_sizeof(PyObject* self, PyObject*) noexcept {
    LRUCacheObject* o = as_lru(self);
    size_t total = static_cast<size_t>(Py_TYPE(self)->tp_basicsize);
    if (CacheCore* c = o->cache) total += qk::lru::cache_memory(c);
    return PyLong_FromSize_t(total);
}

// Each doc text starts with the signature in the interpreter's convention
// (`name($self, ...)` and `--`), which it serves as __text_signature__ and
// leaves out of __doc__.
PyMethodDef methods[] = {
    {"clear", qk::as_method(py_clear), METH_FASTCALL | METH_KEYWORDS,
     "clear($self, /)\n--\n\nLRUCache.clear(self) -> void"},
    {"length", qk::as_method(py_length), METH_FASTCALL | METH_KEYWORDS,
     "length($self, /)\n--\n\nLRUCache.length(self) -> size_t"},
    {"has", qk::as_method(py_has), METH_FASTCALL | METH_KEYWORDS,
     "has($self, key)\n--\n\nLRUCache.has(self, key) -> bool"},
    {"get", qk::as_method(py_read<true>), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\nLRUCache.get(self, key, default=None)"},
    {"set", qk::as_method(py_set), METH_FASTCALL | METH_KEYWORDS,
     "set($self, key, value)\n--\n\nLRUCache.set(self, key, value) -> void"},
    {"delete", qk::as_method(py_delete), METH_FASTCALL | METH_KEYWORDS,
     "delete($self, key)\n--\n\nLRUCache.delete(self, key) -> void"},
    {"pop", qk::as_method(py_pop), METH_FASTCALL | METH_KEYWORDS,
     "pop($self, key, default=None)\n--\n\nLRUCache.pop(self, key, default=None)"},
    {"peek", qk::as_method(py_read<false>), METH_FASTCALL | METH_KEYWORDS,
     "peek($self, key, default=None)\n--\n\n"
     "LRUCache.peek(self, key, default=None)\n\nThe value of key, or default; recency is left as it is."},
    {"popitem", qk::as_method(py_popitem), METH_FASTCALL | METH_KEYWORDS,
     "popitem($self, /)\n--\n\n"
     "LRUCache.popitem(self)\n\nRemove and return the least recently used (key, value) pair; KeyError when empty."},
    {"setdefault", qk::as_method(py_setdefault), METH_FASTCALL | METH_KEYWORDS,
     "setdefault($self, key, default=None)\n--\n\n"
     "LRUCache.setdefault(self, key, default=None)\n\n"
     "The value of key, now the most recent entry; when key is absent, set it to default and return default."},
    {"update", qk::as_method(py_update), METH_FASTCALL | METH_KEYWORDS,
     "update($self, mapping_or_pairs=(), /, **kwargs)\n--\n\n"
     "LRUCache.update(self, mapping_or_pairs=(), /, **kwargs)\n\n"
     "Set every entry of a mapping (or every (key, value) pair), then the keyword arguments, in order."},
    {"reset_stats", qk::as_method(py_reset_stats), METH_FASTCALL | METH_KEYWORDS,
     "reset_stats($self, /)\n--\n\nLRUCache.reset_stats(self)\n\nSet hits and misses back to 0."},
    {"keys", qk::as_method(py_collect<Collect::keys>), METH_FASTCALL | METH_KEYWORDS,
     "keys($self, /)\n--\n\nLRUCache.keys(self)\n\nReturn keys in LRU order."},
    {"values", qk::as_method(py_collect<Collect::values>), METH_FASTCALL | METH_KEYWORDS,
     "values($self, /)\n--\n\nLRUCache.values(self)\n\nReturn values in LRU order."},
    {"items", qk::as_method(py_collect<Collect::items>), METH_FASTCALL | METH_KEYWORDS,
     "items($self, /)\n--\n\nLRUCache.items(self)\n\nReturn (key, value) pairs in LRU order."},
    {"_lock_it", qk::as_method(qk::cache::py_lock_it<LRUCacheTraits>), METH_FASTCALL | METH_KEYWORDS,
     "_lock_it($self, /)\n--\n\nLRUCache._lock_it(self) -> void"},
    {"_unlock_it", qk::as_method(qk::cache::py_unlock_it<LRUCacheTraits>), METH_FASTCALL | METH_KEYWORDS,
     "_unlock_it($self, /)\n--\n\nLRUCache._unlock_it(self) -> void"},
    {"__enter__", qk::as_method(qk::cache::py_enter<LRUCacheTraits>), METH_FASTCALL | METH_KEYWORDS,
     "__enter__($self, /)\n--\n\n"
     "LRUCache.__enter__(self)\n\nHold the lock for a with block (nothing for a cache that is not thread-safe)."},
    {"__exit__", qk::as_method(qk::cache::py_exit<LRUCacheTraits>), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
     "LRUCache.__exit__(self, exc_type, exc_value, traceback)\n\nRelease the hold taken by __enter__."},
    {"__reduce__", qk::as_method(py_reduce), METH_FASTCALL | METH_KEYWORDS,
     "__reduce__($self, /)\n--\n\nLRUCache.__reduce__(self)"},
    {"__iter__", qk::as_method(py_iter_method), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__iter__($self, /)\n--\n\nLRUCache.__iter__(self)\n\nIterate keys in LRU order (least recent first)."},
    {"__reversed__", qk::as_method(py_reversed), METH_FASTCALL | METH_KEYWORDS,
     "__reversed__($self, /)\n--\n\n"
     "LRUCache.__reversed__(self)\n\nIterate keys from the most to the least recently used (the reverse of __iter__)."},
    {"__sizeof__", py_sizeof, METH_NOARGS,
     "__sizeof__($self, /)\n--\n\nSize of the object and its native memory, in bytes."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "__class_getitem__($cls, item, /)\n--\n\nSee PEP 585."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Protocol slots
// ---------------------------------------------------------------------------

PyObject* tp_iter(PyObject* self) noexcept {
    qk::Ref keys = qk::Ref::steal(collect(as_lru(self), Collect::keys, QK_WHERE("__iter__")));
    if (!keys) return nullptr;
    return PyObject_GetIter(keys.get());
}

PyObject* py_iter_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("__iter__", nargs, kwnames)) return qk::fail(QK_WHERE("__iter__"));
    return tp_iter(self);
}

Py_ssize_t mp_length(PyObject* self) noexcept {
    LRUCacheObject* o = as_lru(self);
    if (!ready(o, QK_WHERE("__len__"))) return -1;
    return static_cast<Py_ssize_t>(o->cache->size);
}

int sq_contains(PyObject* self, PyObject* key_obj) noexcept {
    qk::native_long key;
    int r = native_key(key_obj, &key) ? op_has(as_lru(self), key, key_obj) : -1;
    if (r < 0) [[unlikely]]
        return qk::fail_as(-1, QK_WHERE("__contains__"));
    return r;
}

PyObject* mp_subscript(PyObject* self, PyObject* key_obj) noexcept {
    qk::native_long key;
    if (!native_key(key_obj, &key)) [[unlikely]]
        return qk::fail(QK_WHERE("__getitem__"));
    qk::Ref r = qk::Ref::steal(op_get(as_lru(self), key, key_obj, missing));
    if (!r) [[unlikely]] {
        qk::add_traceback(QK_WHERE("get"));
        return qk::fail(QK_WHERE("__getitem__"));
    }
    if (r.get() == missing) [[unlikely]] {
        qk::raise_key_error(key_obj);
        return qk::fail(QK_WHERE("__getitem__"));
    }
    return r.release();
}

int mp_ass_subscript(PyObject* self, PyObject* key_obj, PyObject* value) noexcept {
    LRUCacheObject* o = as_lru(self);
    qk::native_long key;
    const char* where = value ? QK_WHERE("__setitem__") : QK_WHERE("__delitem__");
    if (!native_key(key_obj, &key)) [[unlikely]]
        return qk::fail_as(-1, where);
    if (value) {
        if (op_set(o, key, key_obj, value) < 0) [[unlikely]] {
            qk::add_traceback(QK_WHERE("set"));
            return qk::fail_as(-1, where);
        }
        return 0;
    }
    PyObject* value_out;
    int r = op_pop(o, key, key_obj, &value_out);
    if (r < 0) [[unlikely]] {
        qk::add_traceback(QK_WHERE("pop"));
        return qk::fail_as(-1, where);
    }
    qk::Ref removed = qk::Ref::steal(r > 0 ? value_out : nullptr);
    if (r == 0 || removed.get() == missing) {
        qk::raise_key_error(key_obj);
        return qk::fail_as(-1, where);
    }
    return 0;
}

PyObject* sq_item(PyObject* self, Py_ssize_t index) noexcept {
    qk::Ref key = qk::Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return mp_subscript(self, key.get());
}

PyObject* get_head(PyObject* self, void*) noexcept {
    LRUCacheObject* o = as_lru(self);
    if (!ready(o, QK_WHERE("head.__get__"))) return nullptr;
    return Py_NewRef(o->cache->head ? o->cache->head->key_obj : Py_None);
}

PyObject* get_tail(PyObject* self, void*) noexcept {
    LRUCacheObject* o = as_lru(self);
    if (!ready(o, QK_WHERE("tail.__get__"))) return nullptr;
    return Py_NewRef(o->cache->tail ? o->cache->tail->key_obj : Py_None);
}

PyGetSetDef getset[] = {
    {"capacity", qk::cache::get_capacity<LRUCacheTraits>, nullptr, nullptr, nullptr},
    {"thread_safe", qk::cache::get_thread_safe<LRUCacheTraits>, nullptr,
     "Whether the cache was built with its re-entrant lock.", nullptr},
    {"head", get_head, nullptr, "Least recently used key, or None if empty.", nullptr},
    {"tail", get_tail, nullptr, "Most recently used key, or None if empty.", nullptr},
    {"hits", qk::cache::get_stat<LRUCacheTraits, true>, nullptr,
     "Lookups by get and [] that found their key (since creation, clear() or reset_stats()).", nullptr},
    {"misses", qk::cache::get_stat<LRUCacheTraits, false>, nullptr,
     "Lookups by get and [] that did not find their key (since creation, clear() or reset_stats()).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMappingMethods as_mapping = {
    .mp_length = mp_length,
    .mp_subscript = mp_subscript,
    .mp_ass_subscript = mp_ass_subscript,
};

PySequenceMethods as_sequence = {
    .sq_length = mp_length,
    .sq_concat = nullptr,
    .sq_repeat = nullptr,
    .sq_item = sq_item,
    .was_sq_slice = nullptr,
    .sq_ass_item = nullptr,
    .was_sq_ass_slice = nullptr,
    .sq_contains = sq_contains,
};

// ---------------------------------------------------------------------------
// Construction, initialisation and destruction
// ---------------------------------------------------------------------------

PyObject* lru_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);  // zero-filled: no cache, no lock handle
    if (!self) return nullptr;
    LRUCacheObject* o = as_lru(self);
    o->vtab = &vtable;
    o->lock = qk::cache::lock_state(nullptr, false);
    return self;
}

int lru_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    static qk::Signature<2> sig{"__init__", {"capacity", "thread_safe"}, 2, 1};
    static const char where[] = QK_WHERE("__init__");
    LRUCacheObject* o = as_lru(self);
    PyObject* a[2];
    if (!sig.parse_tuple(args, kwds, a)) return qk::fail_as(-1, where);
    size_t capacity = qk::to_size_t(a[0]);
    if (capacity == static_cast<size_t>(-1) && PyErr_Occurred()) return qk::fail_as(-1, where);
    int thread_safe = default_thread_safe;
    if (a[1] && (thread_safe = PyObject_IsTrue(a[1])) < 0) return qk::fail_as(-1, where);
    if (qk::cache::state_in_use<LRUCacheTraits>(o)) {
        PyErr_SetString(PyExc_RuntimeError, "LRUCache cannot be re-initialised while it is in use");
        return qk::fail_as(-1, where);
    }
    PyThread_type_lock handle;
    CacheCore* cache = qk::cache::new_state(capacity, &handle);
    // A failed initialisation leaves neither cache nor lock: every operation
    // then raises, and none waits on a missing handle.
    if (!cache) thread_safe = 0;
    CacheCore* old_cache = o->cache;
    PyThread_type_lock old_handle = o->lock.handle;
    // Install the new state before releasing the old one: releasing entries
    // runs finalisers, which then find either the new cache or none.
    o->cache = cache;
    o->lock = qk::cache::lock_state(handle, thread_safe);
    qk::cache::release_state(old_cache, old_handle);
    if (!cache) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate LRU cache");
        return qk::fail_as(-1, where);
    }
    return 0;
}

int lru_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    return qk::cache::visit_entries(as_lru(self)->cache, visit, arg);
}

// Breaks a cycle through the cache by emptying it, as clear() does (without
// the lock: no thread can reach a cache the collector found unreachable). The
// object stays a usable, empty cache for any finaliser that still reaches it.
int lru_clear(PyObject* self) noexcept {
    if (CacheCore* c = as_lru(self)->cache) qk::lru::cache_clear(c);
    return 0;
}

void lru_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    // Caches nested a million deep through their values are legal; the
    // trashcan keeps their destruction off the C stack.
    Py_TRASHCAN_BEGIN(self, lru_dealloc) LRUCacheObject* o = as_lru(self);
    qk::dealloc_guarded(QK_WHERE("__dealloc__"), [&] {
        CacheCore* cache = std::exchange(o->cache, nullptr);
        PyThread_type_lock handle = std::exchange(o->lock.handle, nullptr);
        qk::cache::release_state(cache, handle);
    });
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// LRUCache(capacity=1000, size=3[, thread_safe=True]): the entries are not
// listed (a cache may hold millions).
PyObject* lru_repr(PyObject* self) noexcept {
    LRUCacheObject* o = as_lru(self);
    if (!o->cache) return PyUnicode_FromString("LRUCache(<not initialised>)");
    return PyUnicode_FromFormat("LRUCache(capacity=%zu, size=%zu%s)", o->cache->capacity, o->cache->size,
                                is_thread_safe(o) ? ", thread_safe=True" : "");
}

PyTypeObject LRUCacheType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.recency_map.LRUCache",
    .tp_basicsize = sizeof(LRUCacheObject),
    .tp_itemsize = 0,
    .tp_dealloc = lru_dealloc,
    .tp_repr = lru_repr,
    .tp_as_sequence = &as_sequence,
    .tp_as_mapping = &as_mapping,
    // Final: not a base type. Tracked by the cycle collector, so that a
    // cycle through a stored key or value (an object holding the cache it is
    // stored in) is collected.
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc =
        "LRUCache(capacity, thread_safe=False)\n--\n\n"
        "LRUCache(size_t capacity, bool thread_safe=FALSE)\n\n"
        "High-performance LRU cache with integer keys and values.\n\n"
        "All core operations are O(1) and run without Python API calls.",
    .tp_traverse = lru_traverse,
    .tp_clear = lru_clear,
    .tp_iter = tp_iter,
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_init = lru_init,
    .tp_new = lru_new,
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

int setup_types(PyObject* module) noexcept { return qk::ready_type(module, &LRUCacheType, &vtable); }

int body(PyObject*) noexcept {
    default_thread_safe = *qk::common.FALSE;
    str_keys = PyUnicode_InternFromString("keys");  // kept for the life of the process
    if (!str_keys) return -1;
    PyObject* sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!sentinel) return -1;
    missing = sentinel;  // kept for the life of the process
    return 0;
}

const qk::ModuleSpec spec = {
    .short_name = "recency_map",
    .qualname = "quartz_kit.recency_map",
    .init_name = "init quartz_kit.recency_map",
    .record = &record,
    .exports = exports,
    .export_count = sizeof(exports) / sizeof(exports[0]),
    .setup_types = setup_types,
    .imports = imports,
    .import_count = sizeof(imports) / sizeof(imports[0]),
    .import_common = true,
    .body = body,
};

}  // namespace

QK_DEFINE_MODULE(recency_map, spec)
