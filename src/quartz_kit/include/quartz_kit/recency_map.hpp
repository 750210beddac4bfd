// quartz_kit native interface: quartz_kit.recency_map (LRUCache).
//
// Stable interface: LRUCacheHead, the method table in its slot order and the
// exported MISSING sentinel. The rest of an instance (lock, cache core) is
// internal to the module.
#pragma once

#include "common.hpp"

namespace quartz_kit {

// An LRUCache instance. Its complete record is the module's own; other code
// reads LRUCacheHead.
struct LRUCache;

using LRUCacheOptArgs = OptArgs<PyObject*>;

// The equality test `_get_matching` applies to a stored key object whose
// native key is the one looked up: 1 when it is the key sought, 0 when not,
// -1 with an exception set. It may run Python code (a key's __eq__); should
// that code change the cache, the lookup starts again.
using LRUCacheKeyMatch = int (*)(void* context, PyObject* stored_key);

// LRUCache's native method table. The underscore slots take the native key
// (the key object's hash narrowed by narrow_hash) and
// the key object; the others hash the key object themselves. Locked
// operations take the object's lock when it was built thread-safe. Object
// results are new references (null with an exception set on failure); slots
// without an object result leave an exception set on failure, so test
// PyErr_Occurred() after them. `_get` and `_pop` default to MISSING, `get` and
// `pop` to None. Slots are only ever appended:
//   _get_matching  `_get` for a key known by its native key and an equality
//                  test instead of a key object (no key object need exist);
//                  the test receives `context`. A hit becomes the most
//                  recent; hits and misses are counted as `_get` counts them.
struct LRUCacheVTable {
    void (*clear)(LRUCache* self);
    std::size_t (*length)(LRUCache* self);  // no lock; never fails
    int (*_has)(LRUCache* self, native_long key, PyObject* key_obj);
    PyObject* (*_get)(LRUCache* self, native_long key, PyObject* key_obj, LRUCacheOptArgs* optional_args);
    void (*_set)(LRUCache* self, native_long key, PyObject* key_obj, PyObject* value);
    void (*_delete)(LRUCache* self, native_long key, PyObject* key_obj);
    PyObject* (*_pop)(LRUCache* self, native_long key, PyObject* key_obj, LRUCacheOptArgs* optional_args);
    void (*_lock_it)(LRUCache* self);
    void (*_unlock_it)(LRUCache* self);
    int (*has)(LRUCache* self, PyObject* key_obj);
    PyObject* (*get)(LRUCache* self, PyObject* key_obj, LRUCacheOptArgs* optional_args);
    void (*set)(LRUCache* self, PyObject* key_obj, PyObject* value);
    void (*delete_)(LRUCache* self, PyObject* key_obj);
    PyObject* (*pop)(LRUCache* self, PyObject* key_obj, LRUCacheOptArgs* optional_args);
    PyObject* (*_collect_keys)(LRUCache* self);
    PyObject* (*_collect_values)(LRUCache* self);
    PyObject* (*_collect_items)(LRUCache* self);
    PyObject* (*_get_matching)(LRUCache* self, native_long key, LRUCacheKeyMatch equal, void* context,
                               LRUCacheOptArgs* optional_args);
};

// The readable start of every LRUCache instance.
struct LRUCacheHead {
    PyObject_HEAD
    const LRUCacheVTable* vtab;  // never null
};

// quartz_kit.recency_map.__pyx_capi__["MISSING"] points at a PyObject* that
// holds the module's sentinel: the default of `_get` and `_pop`.
inline constexpr const char SIG_MISSING[] = "PyObject *";

}  // namespace quartz_kit
