// quartz_kit native interface: quartz_kit.utils, the hashable base types, and
// the hash record embedded in every frozen mapping.
//
// Stable interface: the records below and HashableVTable's slot order. Their
// sizes are checked by the package's own modules when they import utils.
#pragma once

#include "common.hpp"

namespace quartz_kit {

// Instance data of quartz_kit.utils.BasicHashable, the base of FrozenDict:
// exactly the object header plus 8 bytes.
struct BasicHashable {
    PyObject_HEAD
    std::int32_t reserved;  // unused
    std::int32_t flag;      // a boolean owned by subtypes (NullFrozenDict clears it)
};
static_assert(sizeof(BasicHashable) == sizeof(PyObject) + 8);

struct Hashable;

// Method table of quartz_kit.utils.HashableValues and CacheKey.
struct HashableVTable {
    // The hash of the wrapped values, computed once; -1 with an exception set
    // on failure.
    Py_hash_t (*get_hash)(Hashable* self);
};

// Instance data of HashableValues and CacheKey: an immutable tuple of values
// with a cached hash (80 bytes on 64-bit platforms).
struct Hashable {
    PyObject_HEAD
    const HashableVTable* vtab;
    PyObject* values;       // the tuple of values, owned; never null after construction
    Py_hash_t cached_hash;  // valid when hash_set is non-zero
    std::int32_t hash_set;
    std::int32_t reserved0;
    void* reserved[4];  // spare room, zero, kept so the size stays stable
};

struct HashCache;

// A frozen mapping's hash getter and hash computation: the hash, or -1 with
// an exception set (-1 alone is a valid hash: test PyErr_Occurred()).
using HashCacheFunc = native_long (*)(HashCache* rec) noexcept;

// Embedded in every FrozenDict right after its method-table pointer.
struct HashCache {
    native_long cached_hash;     // NOT_SET_SENTINEL until the first successful computation, then the hash
    Py_ssize_t size;             // number of entries; 0 for an empty mapping
    HashCacheFunc hash_getter;   // call this, with the record's address, for the hash
    HashCacheFunc hash_compute;  // the computation the getter runs once
    PyObject* data;              // the mapping's dict of keys to frozen values (owned; read only)
};

}  // namespace quartz_kit
