// The Python-facing code that LRUCache and TTLCache share: a key's native
// key, the refusal of an object whose initialisation never ran or failed,
// the holds Python code takes on the lock (_lock_it, _unlock_it, `with`),
// the properties both types publish alike and the cycle collector's walk.
//
// Each type describes itself by a traits struct, made by QK_CACHE_TRAITS:
// its instance record (with `lock`, a LockState, and `cache`, a CacheCore*
// that is null until initialisation succeeds), its name for messages, its
// cast, and the traceback names of the routines shared here.
#pragma once

#include "cache_lock.hpp"
#include "recency_map.hpp"

#define QK_CACHE_TRAITS(traits, object, qualname, type_name, cast)                        \
    struct traits {                                                                       \
        using Object = object;                                                            \
        static constexpr const char* name = type_name;                                    \
        static Object* as_object(PyObject* o) noexcept { return cast(o); }                \
        static constexpr const char* where_has = qualname ".has";                         \
        static constexpr const char* where_lock_it = qualname "._lock_it";                \
        static constexpr const char* where_unlock_it = qualname "._unlock_it";            \
        static constexpr const char* where_enter = qualname ".__enter__";                 \
        static constexpr const char* where_exit = qualname ".__exit__";                   \
        static constexpr const char* where_capacity = qualname ".capacity.__get__";       \
        static constexpr const char* where_thread_safe = qualname ".thread_safe.__get__"; \
        static constexpr const char* where_hits = qualname ".hits.__get__";               \
        static constexpr const char* where_misses = qualname ".misses.__get__";           \
    }

namespace qk::cache {

// The interpreter's hash narrowed to the native key; false with an error.
inline bool native_key(PyObject* key, qk::native_long* out) noexcept {
    Py_hash_t h = PyObject_Hash(key);
    if (h == -1) [[unlikely]]
        return false;
    *out = qk::narrow_hash(h);
    return true;
}

// Every operation on an object whose initialisation never ran or failed.
QK_COLD inline void raise_not_ready(const char* type_name) noexcept {
    PyErr_Format(PyExc_RuntimeError, "%s is not initialised (its __init__ did not run or failed)", type_name);
}

// Whether the object has its cache; false with the error and `where`'s
// traceback entry.
template <class T>
inline bool ready(typename T::Object* o, const char* where) noexcept {
    if (o->cache) [[likely]]
        return true;
    raise_not_ready(T::name);
    return qk::fail_as(false, where);
}

// The method table's `has`: the native key of the key object, then the
// type's `_has`. The truth value; 0 with an exception set on error.
template <class T, int (*Has)(quartz_kit::LRUCache*, qk::native_long, PyObject*) noexcept>
int vt_has(quartz_kit::LRUCache* self, PyObject* key_obj) noexcept {
    qk::native_long key;
    if (!native_key(key_obj, &key)) return qk::fail_as(0, T::where_has);
    int r = Has(self, key, key_obj);
    if (r == 0 && PyErr_Occurred()) qk::add_traceback(T::where_has);
    return r;
}

// Takes a hold that only unlock_it gives back (nothing on a cache that is not
// thread-safe). 0, or -1 with an exception set.
template <class T>
int lock_it(typename T::Object* o) noexcept {
    if (!o->cache) {
        raise_not_ready(T::name);
        return -1;
    }
    if (!is_thread_safe(&o->lock)) return 0;
    if (take_hold(&o->lock, T::name) < 0) return -1;
    if (!o->cache) [[unlikely]] {  // re-initialised while this thread waited
        give_back(&o->lock);
        raise_not_ready(T::name);
        return -1;
    }
    return 0;
}

// Gives back a hold taken by lock_it. 0, or -1 with an exception set.
template <class T>
int unlock_it(typename T::Object* o) noexcept {
    if (!o->cache) {
        raise_not_ready(T::name);
        return -1;
    }
    if (!is_thread_safe(&o->lock)) return 0;
    return give_back(&o->lock);
}

// The method table's _lock_it and _unlock_it.
template <class T>
void vt_lock_it(quartz_kit::LRUCache* self) noexcept {
    if (lock_it<T>(T::as_object(reinterpret_cast<PyObject*>(self))) < 0) qk::add_traceback(T::where_lock_it);
}

template <class T>
void vt_unlock_it(quartz_kit::LRUCache* self) noexcept {
    if (unlock_it<T>(T::as_object(reinterpret_cast<PyObject*>(self))) < 0) qk::add_traceback(T::where_unlock_it);
}

// _lock_it(), _unlock_it(), and `with cache:`, which holds the lock for the
// block as they do.
template <class T>
PyObject* py_lock_it(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("_lock_it", nargs, kwnames) || lock_it<T>(T::as_object(self)) < 0)
        return qk::fail(T::where_lock_it);
    Py_RETURN_NONE;
}

template <class T>
PyObject* py_unlock_it(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("_unlock_it", nargs, kwnames) || unlock_it<T>(T::as_object(self)) < 0)
        return qk::fail(T::where_unlock_it);
    Py_RETURN_NONE;
}

template <class T>
PyObject* py_enter(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("__enter__", nargs, kwnames) || lock_it<T>(T::as_object(self)) < 0)
        return qk::fail(T::where_enter);
    return Py_NewRef(self);
}

// Releases the hold whether or not the block raised, and lets its exception
// propagate.
template <class T>
PyObject* py_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<3> sig{"__exit__", {"exc_type", "exc_value", "traceback"}, 3, 3};
    PyObject* a[3];
    if (!sig.parse(args, nargs, kwnames, a) || unlock_it<T>(T::as_object(self)) < 0) return qk::fail(T::where_exit);
    Py_RETURN_NONE;
}

// The properties read without the lock.
template <class T>
PyObject* get_capacity(PyObject* self, void*) noexcept {
    typename T::Object* o = T::as_object(self);
    if (!ready<T>(o, T::where_capacity)) return nullptr;
    return PyLong_FromSize_t(o->cache->capacity);
}

template <class T>
PyObject* get_thread_safe(PyObject* self, void*) noexcept {
    typename T::Object* o = T::as_object(self);
    if (!ready<T>(o, T::where_thread_safe)) return nullptr;
    return PyBool_FromLong(is_thread_safe(&o->lock));
}

// hits (Hits) and misses.
template <class T, bool Hits>
PyObject* get_stat(PyObject* self, void*) noexcept {
    typename T::Object* o = T::as_object(self);
    if (!ready<T>(o, Hits ? T::where_hits : T::where_misses)) return nullptr;
    return PyLong_FromUnsignedLongLong(Hits ? o->cache->hits : o->cache->misses);
}

// A new cache and lock handle (in its idle state) for an initialisation;
// null, and a null handle, when memory is lacking.
inline qk::lru::CacheCore* new_state(size_t capacity, PyThread_type_lock* handle) noexcept {
    *handle = new_handle();
    qk::lru::CacheCore* cache = *handle ? qk::lru::cache_create(capacity) : nullptr;
    if (!cache && *handle) {
        PyThread_free_lock(*handle);
        *handle = nullptr;
    }
    return cache;
}

// Releases a cache and a lock handle that no operation can reach any more.
inline void release_state(qk::lru::CacheCore* cache, PyThread_type_lock handle) noexcept {
    qk::lru::cache_destroy(cache);
    if (handle) PyThread_free_lock(handle);
}

// Shows the cycle collector every key and value stored. (References on
// their way out of a cache being cleared are not shown: an unseen reference
// only keeps its object alive until the next collection.)
inline int visit_entries(const qk::lru::CacheCore* c, visitproc visit, void* arg) noexcept {
    if (!c) return 0;
    for (qk::lru::CacheNode* n = c->head; n; n = n->next) {
        Py_VISIT(n->key_obj);
        Py_VISIT(n->value);
    }
    return 0;
}

// Whether the object's state is in use by an operation in progress (a hold,
// a waiting thread, a key comparison, a clear), which a re-initialisation
// must not release from under it.
template <class T>
inline bool state_in_use(const typename T::Object* o) noexcept {
    return lock_in_use(&o->lock) || (o->cache && (o->cache->comparing > 0 || o->cache->clearing > 0));
}

}  // namespace qk::cache
