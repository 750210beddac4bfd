// Declarations of quartz_kit.utils: the hashable base types whose layout other
// modules of the package build on, and the hashing and equality helpers of the
// frozen mappings (compiled into the modules that use them).
#pragma once

#include "frame.hpp"

#include <cstdint>

namespace qk {

// Instance data of quartz_kit.utils.BasicHashable. Its size is part of the
// import contract: FrozenDict's fields start directly after it.
struct BasicHashableObject {
    PyObject_HEAD
    int32_t reserved;  // unused; keeps `flag` in the last four bytes
    int32_t flag;      // a boolean owned by subtypes (NullFrozenDict clears it)
};
static_assert(sizeof(BasicHashableObject) == sizeof(PyObject) + 8);

struct HashableObject;

// Method table shared by HashableValues and CacheKey.
struct HashableVTable {
    // The hash of the wrapped values, computed once; -1 with an exception set
    // on failure.
    Py_hash_t (*get_hash)(HashableObject* self);
};

// Instance data of quartz_kit.utils.HashableValues and CacheKey: an immutable
// tuple of values with a cached hash. The instance size (80 bytes) is part of
// the import contract checked by the other modules.
struct HashableObject {
    PyObject_HEAD
    const HashableVTable* vtab;
    PyObject* values;        // tuple, owned; never null after construction
    Py_hash_t cached_hash;   // valid when hash_set is non-zero
    int32_t hash_set;
    int32_t reserved0;
    void* reserved[4];       // spare room, zero, kept so the size stays stable
};
static_assert(sizeof(HashableObject) == 80);

inline constexpr Py_ssize_t BASIC_HASHABLE_SIZE = static_cast<Py_ssize_t>(sizeof(BasicHashableObject));
inline constexpr Py_ssize_t HASHABLE_SIZE = static_cast<Py_ssize_t>(sizeof(HashableObject));

}  // namespace qk
