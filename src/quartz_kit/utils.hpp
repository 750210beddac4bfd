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

// ---------------------------------------------------------------------------
// Lazy hashing and size-first equality of the frozen mappings
// ---------------------------------------------------------------------------
//
// Built into the modules that embed a HashCache (quartz_kit.frozen), not into
// utils itself. They read the constants of quartz_kit.common, which the
// including module binds while it initialises. Routines returning a native
// value fail with -1 and an exception set; -1 alone is a valid hash, so
// callers test PyErr_Occurred().

namespace qk {

struct HashCache;

// Guard of the recursive routines over nested frozen values. The
// interpreter's C recursion budget is sized for frames like its own; under
// AddressSanitizer ours are several times larger, so each level of nesting is
// charged several units there (the interpreter lowers its own limit likewise).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int NESTING_WEIGHT = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int NESTING_WEIGHT = 3;
#else
inline constexpr int NESTING_WEIGHT = 1;
#endif
#else
inline constexpr int NESTING_WEIGHT = 1;
#endif

// Enters one level of nesting; false with RecursionError set when too deep.
inline bool enter_nesting(const char* where) noexcept {
    for (int i = 0; i < NESTING_WEIGHT; ++i) {
        if (Py_EnterRecursiveCall(where)) {
            while (i-- > 0) Py_LeaveRecursiveCall();
            return false;
        }
    }
    return true;
}

inline void leave_nesting() noexcept {
    for (int i = 0; i < NESTING_WEIGHT; ++i) Py_LeaveRecursiveCall();
}

// The shape of both the getter an owner calls and the computation behind it.
using HashCacheFunc = native_long (*)(HashCache* rec) noexcept;

// Embedded in every frozen mapping right after its method-table pointer.
struct HashCache {
    native_long cached_hash;            // NOT_SET_SENTINEL until the first successful computation, then the hash
    Py_ssize_t size;             // entry count the owner reports; PY_ZERO for an empty mapping
    HashCacheFunc hash_getter;   // get_cached_hash_cond while unset, return_cached_hash once cached
    HashCacheFunc hash_compute;  // the owner type's computation (compute_dict_hash, hash_not_set)
    PyObject* data;              // owned dict of the mapping; null only before construction ends or after clearing
};

// The interpreter's hash of `obj`, narrowed to a native long.
inline native_long Hash_Object(PyObject* obj) noexcept {
    native_long h = narrow_hash(PyObject_Hash(obj));
    if (h == -1 && PyErr_Occurred()) {
        add_traceback("quartz_kit.utils.Hash_Object");
        return -1;
    }
    return h;
}

inline native_long return_cached_hash(HashCache* rec) noexcept { return rec->cached_hash; }

// Computes once, then swaps itself out of the record: later requests cost one
// indirect call, also when the hash happens to equal NOT_SET_SENTINEL. A failed
// computation leaves the record untouched so that the next request retries.
inline native_long get_cached_hash_cond(HashCache* rec) noexcept {
    if (rec->cached_hash != *common.NOT_SET_SENTINEL) return rec->cached_hash;
    native_long h = rec->hash_compute(rec);
    if (PyErr_Occurred()) {
        add_traceback("quartz_kit.utils.get_cached_hash_cond");
        return -1;
    }
    rec->cached_hash = h;
    rec->hash_getter = return_cached_hash;
    return h;
}

namespace detail {

// XOR of key hash ^ (value hash * 31) over the entries of `data`; wraps at the
// width of long (the arithmetic is unsigned, so wrapping is defined).
//
// Reentrancy: the hashes are user code. The mapping and each entry are held
// while they run, so a hash method that drops them cannot free them under us.
inline bool hash_entries(PyObject* data, native_ulong* acc) noexcept {
    Ref held = Ref::borrow(data);
    Py_ssize_t pos = *common.PY_ZERO;
    PyObject *key, *value;
    while (PyDict_Next(held.get(), &pos, &key, &value)) {
        Ref k = Ref::borrow(key);
        Ref v = Ref::borrow(value);
        native_long kh = Hash_Object(k.get());
        if (kh == -1 && PyErr_Occurred()) return false;
        native_long vh = Hash_Object(v.get());
        if (vh == -1 && PyErr_Occurred()) return false;
        *acc ^= static_cast<native_ulong>(kh) ^ (static_cast<native_ulong>(vh) * native_ulong{31});
    }
    return true;
}

}  // namespace detail

// Order-independent hash of the record's data (XOR is commutative). An empty
// mapping hashes like the empty tuple.
inline native_long compute_dict_hash(HashCache* rec) noexcept {
    if (rec->size == *common.PY_ZERO || !rec->data) {
        Ref empty = Ref::steal(PyTuple_New(0));
        native_long h = empty ? Hash_Object(empty.get()) : -1;
        if (h == -1 && PyErr_Occurred()) {
            add_traceback("quartz_kit.utils.compute_dict_hash");
            return -1;
        }
        return h;
    }
    // A value may be a frozen mapping in turn, hashed by this same routine.
    if (!enter_nesting(" while hashing a frozen mapping")) {
        add_traceback("quartz_kit.utils.compute_dict_hash");
        return -1;
    }
    native_ulong acc = static_cast<native_ulong>(*common.LONG_ZERO);
    bool ok = detail::hash_entries(rec->data, &acc);
    leave_nesting();
    if (!ok) {
        add_traceback("quartz_kit.utils.compute_dict_hash");
        return -1;
    }
    return static_cast<native_long>(acc);
}

// The computation of a mapping that refuses hashing: it reports "not set".
inline native_long hash_not_set(HashCache*) noexcept { return *common.NOT_SET_SENTINEL; }

namespace detail {

// The interpreter's comparison of the two data mappings as 1 or 0, -1 with an
// exception set. A missing mapping (a cleared instance) compares as empty.
inline int compare_data(HashCache* a, HashCache* b, int op, const char* where) noexcept {
    Ref da = a->data ? Ref::borrow(a->data) : Ref::steal(PyDict_New());
    Ref db = b->data ? Ref::borrow(b->data) : Ref::steal(PyDict_New());
    int truth = -1;
    if (da && db) {
        Ref result = Ref::steal(PyObject_RichCompare(da.get(), db.get(), op));
        if (result) truth = PyObject_IsTrue(result.get());
    }
    if (truth < 0) add_traceback(where);
    return truth;
}

}  // namespace detail

// Sizes first: mappings of different sizes are never looked into.
inline int Dict_EQ(HashCache* a, HashCache* b) noexcept {
    if (a->size != b->size) return *common.FALSE;
    return detail::compare_data(a, b, Py_EQ, "quartz_kit.utils.Dict_EQ");
}

inline int Dict_NE(HashCache* a, HashCache* b) noexcept {
    if (a->size != b->size) return *common.TRUE;
    return detail::compare_data(a, b, Py_NE, "quartz_kit.utils.Dict_NE");
}

}  // namespace qk
