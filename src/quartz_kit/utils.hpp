// The native core of quartz_kit.utils: the hashable base types whose layout other
// modules of the package build on, and the hashing and equality helpers of the
// frozen mappings (compiled into the modules that use them).
#pragma once

#include "frame.hpp"
#include "include/quartz_kit/utils.hpp"

#include <cstdint>

namespace qk {

// The records of BasicHashable, HashableValues and CacheKey are part of the
// native interface. Their sizes are part of the import contract: FrozenDict's
// fields start directly after BasicHashable's, and the other modules check
// the sizes when they import these types.
using BasicHashableObject = quartz_kit::BasicHashable;
using HashableVTable = quartz_kit::HashableVTable;
using HashableObject = quartz_kit::Hashable;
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

// The first levels of nesting are not charged to the interpreter's budget:
// their few kilobytes of stack fit any caller's headroom, and the two calls
// into the interpreter per level are a visible part of freezing a JSON-like
// document (docs/design.md).
// The count is shared by all threads (they take turns under the global lock),
// so no thread enters more than FREE_NESTING levels uncharged.
inline constexpr int FREE_NESTING = 32;
inline int free_nesting_used = 0;

// One level of nesting, left when the guard goes out of scope.
class NestingGuard {
public:
    NestingGuard() noexcept = default;
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    ~NestingGuard() {
        if (charged_)
            for (int i = 0; i < NESTING_WEIGHT; ++i) Py_LeaveRecursiveCall();
        else if (free_)
            --free_nesting_used;
    }

    // False with RecursionError set when too deep.
    bool enter(const char* where) noexcept {
        QK_ASSERT(!free_ && !charged_);
        if (free_nesting_used < FREE_NESTING) {
            ++free_nesting_used;
            free_ = true;
            return true;
        }
        for (int i = 0; i < NESTING_WEIGHT; ++i) {
            if (Py_EnterRecursiveCall(where)) {
                while (i-- > 0) Py_LeaveRecursiveCall();
                return false;
            }
        }
        charged_ = true;
        return true;
    }

private:
    bool free_ = false;     // entered as one of the uncharged levels
    bool charged_ = false;  // entered with NESTING_WEIGHT units of the interpreter's budget
};

// Embedded in every frozen mapping right after its method-table pointer (part
// of the native interface). hash_getter is get_cached_hash_cond while unset,
// return_cached_hash once cached; hash_compute is the owner type's
// computation (compute_dict_hash, hash_not_set); data is null only before
// construction ends or after clearing.
using HashCache = quartz_kit::HashCache;
using HashCacheFunc = quartz_kit::HashCacheFunc;

// The interpreter's hash of `obj`, narrowed to a native long.
inline native_long hash_object(PyObject* obj) noexcept {
    native_long h = narrow_hash(PyObject_Hash(obj));
    if (h == -1 && PyErr_Occurred()) return fail_as(-1, "quartz_kit.utils.Hash_Object");
    return h;
}

inline native_long return_cached_hash(HashCache* rec) noexcept { return rec->cached_hash; }

// Computes once, then swaps itself out of the record: later requests cost one
// indirect call, also when the hash happens to equal NOT_SET_SENTINEL. A failed
// computation leaves the record untouched so that the next request retries.
inline native_long get_cached_hash_cond(HashCache* rec) noexcept {
    if (rec->cached_hash != qk::shared::not_set_sentinel()) return rec->cached_hash;
    native_long h = rec->hash_compute(rec);
    if (PyErr_Occurred()) return fail_as(-1, "quartz_kit.utils.get_cached_hash_cond");
    rec->cached_hash = h;
    rec->hash_getter = return_cached_hash;
    return h;
}

namespace detail {

// The mapping hash, in unsigned native-long arithmetic (W = 32 or 64 bits,
// wrapping at W), for a mapping of n > 0 entries with narrowed key and value
// hashes k_i, v_i:
//
//   lane(acc, x) = rotl(acc + x * P2, R) * P1
//   entry(k, v)  = fmix(lane(lane(P5, k), v))
//   hash         = fmix(n * P1 + sum over i of entry(k_i, v_i))
//
// P1, P2, P5 and R are the xxHash primes and rotation of the interpreter's
// tuple hash at that width; fmix is MurmurHash3's finaliser (fmix64, fmix32).
// The two lanes mix key and value together, as a tuple (k, v) would be
// hashed; a lane is nearly linear in its input, so without the finaliser a
// sum of entries would still depend on little more than the sum of the values
// (docs/design.md). The sum commutes, so entry order does not count, and
// unlike XOR it does not cancel two entries that hash alike (hash(-1) ==
// hash(-2)). The last finaliser spreads the sum over every bit. An empty
// mapping hashes like the empty tuple.
//
// MappingHash holds the constants at the native long's width; fmix
// xor-shifts by S1, S2 and S3 around multiplications by M1 and M2.
struct MappingHash {
    static constexpr bool W64 = NATIVE_LONG_BITS == 64;
    static_assert(W64 || NATIVE_LONG_BITS == 32);
    static constexpr native_ulong P1 = W64 ? 11400714785074694791ULL : 2654435761U;
    static constexpr native_ulong P2 = W64 ? 14029467366897019727ULL : 2246822519U;
    static constexpr native_ulong P5 = W64 ? 2870177450012600261ULL : 374761393U;
    static constexpr int R = W64 ? 31 : 13;
    static constexpr int S1 = W64 ? 33 : 16, S2 = W64 ? 33 : 13, S3 = W64 ? 33 : 16;
    static constexpr native_ulong M1 = W64 ? 0xff51afd7ed558ccdULL : 0x85ebca6bU;
    static constexpr native_ulong M2 = W64 ? 0xc4ceb9fe1a85ec53ULL : 0xc2b2ae35U;
};

constexpr native_ulong fmix(native_ulong h) noexcept {
    h ^= h >> MappingHash::S1;
    h = static_cast<native_ulong>(h * MappingHash::M1);
    h ^= h >> MappingHash::S2;
    h = static_cast<native_ulong>(h * MappingHash::M2);
    return h ^ (h >> MappingHash::S3);
}

inline native_ulong hash_lane(native_ulong acc, native_ulong x) noexcept {
    native_ulong mixed = std::rotl(static_cast<native_ulong>(acc + x * MappingHash::P2), MappingHash::R);
    return static_cast<native_ulong>(mixed * MappingHash::P1);
}

inline native_ulong hash_entry(native_long key_hash, native_long value_hash) noexcept {
    native_ulong lanes = hash_lane(hash_lane(MappingHash::P5, static_cast<native_ulong>(key_hash)),
                                   static_cast<native_ulong>(value_hash));
    return fmix(lanes);
}

// The sum of entry(key hash, value hash) over the entries of `data`, and
// their count.
//
// Reentrancy: the hashes are user code. The mapping and each entry are held
// while they run, so a hash method that drops them cannot free them under us.
// An entry of an exact str key and an exact str or int value (the most
// common entry) runs no Python code while it is hashed and cannot fail, so it
// is hashed without being held.
inline bool hashes_natively(PyObject* key, PyObject* value) noexcept {
    PyTypeObject* tp = Py_TYPE(value);
    return Py_TYPE(key) == &PyUnicode_Type && (tp == &PyUnicode_Type || tp == &PyLong_Type);
}

inline bool hash_entries(PyObject* data, native_ulong* sum, native_ulong* count) noexcept {
    Ref held = Ref::borrow(data);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(held.get(), &pos, &key, &value)) {
        ++*count;
        if (hashes_natively(key, value)) {
            *sum += hash_entry(narrow_hash(PyObject_Hash(key)), narrow_hash(PyObject_Hash(value)));
            continue;
        }
        Ref k = Ref::borrow(key);
        Ref v = Ref::borrow(value);
        native_long kh = hash_object(k.get());
        if (kh == -1 && PyErr_Occurred()) return false;
        native_long vh = hash_object(v.get());
        if (vh == -1 && PyErr_Occurred()) return false;
        *sum += hash_entry(kh, vh);
    }
    return true;
}

}  // namespace detail

// Order-independent hash of the record's data (the formula is above
// MappingHash). An empty mapping hashes like the empty tuple.
inline native_long compute_dict_hash(HashCache* rec) noexcept {
    static const char where[] = "quartz_kit.utils.compute_dict_hash";
    if (rec->size == 0 || !rec->data) {
        Ref empty = Ref::steal(PyTuple_New(0));
        native_long h = empty ? hash_object(empty.get()) : -1;
        if (h == -1 && PyErr_Occurred()) return fail_as(-1, where);
        return h;
    }
    // A value may be a frozen mapping in turn, hashed by this same routine.
    NestingGuard nesting;
    if (!nesting.enter(" while hashing a frozen mapping")) return fail_as(-1, where);
    native_ulong sum = 0, count = 0;
    if (!detail::hash_entries(rec->data, &sum, &count)) return fail_as(-1, where);
    native_ulong mixed = detail::fmix(count * detail::MappingHash::P1 + sum);
    return static_cast<native_long>(mixed);
}

// The computation of a mapping that refuses hashing: it reports "not set".
inline native_long hash_not_set(HashCache*) noexcept { return qk::shared::not_set_sentinel(); }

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
    if (truth < 0) return fail_as(-1, where);
    return truth;
}

}  // namespace detail

// Sizes first: mappings of different sizes are never looked into.
inline int dict_eq(HashCache* a, HashCache* b) noexcept {
    if (a->size != b->size) return 0;
    return detail::compare_data(a, b, Py_EQ, "quartz_kit.utils.Dict_EQ");
}

inline int dict_ne(HashCache* a, HashCache* b) noexcept {
    if (a->size != b->size) return 1;
    return detail::compare_data(a, b, Py_NE, "quartz_kit.utils.Dict_NE");
}

}  // namespace qk
