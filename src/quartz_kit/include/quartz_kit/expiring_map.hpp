// quartz_kit native interface: quartz_kit.expiring_map (TTLCache).
//
// Stable interface: TTLCacheHead and the method table in its slot order. A
// TTLCache's table starts with LRUCache's table (same slots, same order, same
// signatures), so native code that drives an LRUCache through
// LRUCacheHead::vtab drives a TTLCache the same way; the lifetime slots follow.
#pragma once

#include "recency_map.hpp"

namespace quartz_kit {

// A TTLCache instance. Its complete record is the module's own; other code
// reads TTLCacheHead (or, as for an LRUCache, LRUCacheHead).
struct TTLCache;

// The LRUCache slots behave as LRUCache's do, with the cache's lifetimes in
// force: an expired entry is absent to every slot (it is dropped when a slot
// meets it), and a slot that sets an entry gives it the cache's `ttl`. Each
// operation reads the clock once; a timer given at construction is Python
// code, may raise, and its error is reported as the slot's error (`length`,
// which cannot fail, reports it as unraisable and counts the entries stored).
// The lifetime slots:
//   expire      drops every expired entry now: how many, or -1 with an
//               exception set;
//   _set_ttl    _set with a lifetime of its own (seconds, > 0; infinity: never
//               expires) for this entry;
//   set_ttl     the same, hashing the key object itself.
struct TTLCacheVTable {
    LRUCacheVTable lru;  // first: a TTLCache is driven through it as an LRUCache
    Py_ssize_t (*expire)(TTLCache* self);
    void (*_set_ttl)(TTLCache* self, native_long key, PyObject* key_obj, PyObject* value, double ttl);
    void (*set_ttl)(TTLCache* self, PyObject* key_obj, PyObject* value, double ttl);
};

// The readable start of every TTLCache instance; layout-compatible with
// LRUCacheHead (vtab points at the table, whose first member is `lru`).
struct TTLCacheHead {
    PyObject_HEAD
    const TTLCacheVTable* vtab;  // never null
};

}  // namespace quartz_kit
