// Declarations of quartz_kit.memo: the memoising wrapper's record and the
// cache keys it builds, which follow functools.lru_cache call for call.
#pragma once

#include "frame.hpp"
#include "include/quartz_kit/capi.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace qk::memo {

// Where a wrapper keeps its results.
enum class Store : int32_t {
    none,  // maxsize 0: every call is a miss and nothing is kept
    dict,  // maxsize None (or beyond an LRUCache's largest capacity), no ttl: a dict, never evicted
    lru,   // 1 <= maxsize <= MAX_CAPACITY: an LRUCache of capacity maxsize; with a ttl (any maxsize
           // but 0), a TTLCache of capacity min(maxsize, MAX_CAPACITY), driven through the same slots
};

// How a wrapper answers a miss.
enum class MissKind : int32_t {
    call,        // calls the function, as functools does
    one_flight,  // thread_safe: concurrent misses of one key in several threads share one call
    coroutine,   // a coroutine function: the awaited result is stored, concurrent awaits share one call
};

struct MemoObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // the call path of `store` and `miss`; never changes
    PyObject* func;             // the wrapped callable; null only after clearing by the cycle collector
    PyObject* cache;            // the LRUCache or TTLCache (Store::lru) or dict (Store::dict) of results; null for
                                // Store::none and after clearing
    const quartz_kit::LRUCacheVTable* table;  // Store::lru: the native method table of `cache`'s instance (a
                                              // TTLCache's starts with these slots)
    PyObject* pending;                        // the calls in flight by key (MissKind other than call), or null
    PyObject* spare_key;                      // a key tuple of Nones for the next call to fill (see drop_key), or null
    PyObject* maxsize;    // maxsize as given to lru_cache (after negatives became 0), for cache_parameters
    PyObject* typed_obj;  // typed as given, for cache_parameters
    PyObject* ttl;        // ttl as given (a positive number of seconds), or null without one
    PyObject* dict;       // instance attributes (update_wrapper's), or null
    PyObject* weakreflist;
    Py_ssize_t maxsize_value;  // -1 for None, else >= 0: what cache_info reports
    Py_ssize_t hits;
    Py_ssize_t misses;
    // Counts the insertions and clears done through this wrapper: a miss whose
    // call left it unchanged cannot find its key stored meanwhile, so it skips
    // the second lookup.
    uint64_t changes;
    Store store;
    MissKind miss;
    int32_t typed;   // truth value of typed
    bool coroutine;  // the wrapped callable is a coroutine function (whatever maxsize is)
};

// Whether key tuples are reused between calls: not where tuples cache their
// hash (3.14), since a reused tuple's contents change.
inline constexpr bool REUSE_KEY_TUPLES = PY_VERSION_HEX < 0x030E0000;

// The key of a call, as functools builds it: a single exact int or str
// argument is its own key; otherwise a tuple of the positional arguments,
// then (with keywords) the marker object and each keyword name and value in
// call order, then (typed) the types of the positional and keyword values.
// A CallKey is that tuple before it exists: its items are read from the
// call's arguments, so a lookup can hash and compare it without building it.
struct CallKey {
    PyObject* kwd_mark;
    PyObject* const* args;  // nargs positional values, then nkw keyword values
    PyObject* kwnames;      // the keyword names, or null
    Py_ssize_t nargs;
    Py_ssize_t nkw;
    bool typed;

    CallKey(PyObject* mark, PyObject* const* a, Py_ssize_t n, PyObject* names, bool t) noexcept
        : kwd_mark(mark), args(a), kwnames(names), nargs(n), nkw(names ? PyTuple_GET_SIZE(names) : 0), typed(t) {}

    // The single argument that is its own key, or null.
    PyObject* own_key() const noexcept {
        if (typed || nkw != 0 || nargs != 1) return nullptr;
        PyObject* only = args[0];
        return PyUnicode_CheckExact(only) || PyLong_CheckExact(only) ? only : nullptr;
    }

    // Items of the key tuple (no overflow: every count is that of a call's arguments).
    Py_ssize_t size() const noexcept { return nargs + (nkw ? 2 * nkw + 1 : 0) + (typed ? nargs + nkw : 0); }

    // Calls visit(item) for each item of the key tuple in order while it
    // returns true; false when a call returned false.
    template <class Visit>
    QK_ALWAYS_INLINE bool each_item(Visit&& visit) const noexcept {
        for (Py_ssize_t i = 0; i < nargs; ++i)
            if (!visit(args[i])) return false;
        if (nkw) {
            if (!visit(kwd_mark)) return false;
            for (Py_ssize_t j = 0; j < nkw; ++j)
                if (!visit(PyTuple_GET_ITEM(kwnames, j)) || !visit(args[nargs + j])) return false;
        }
        if (typed) {
            for (Py_ssize_t i = 0; i < nargs + nkw; ++i)
                if (!visit(reinterpret_cast<PyObject*>(Py_TYPE(args[i])))) return false;
        }
        return true;
    }
};

// The hash of a tuple of these items, as the interpreter computes it
// (Objects/tupleobject.c, the same from 3.12 on): xxHash's round per item's
// hash, then the length. -1 with an exception set when an item is not
// hashable.
struct TupleHasher {
#if SIZEOF_PY_HASH_T > 4
    static constexpr Py_uhash_t PRIME_1 = 11400714785074694791ULL;
    static constexpr Py_uhash_t PRIME_2 = 14029467366897019727ULL;
    static constexpr Py_uhash_t PRIME_5 = 2870177450012600261ULL;
    static constexpr int ROTATE = 31;
#else
    static constexpr Py_uhash_t PRIME_1 = 2654435761UL;
    static constexpr Py_uhash_t PRIME_2 = 2246822519UL;
    static constexpr Py_uhash_t PRIME_5 = 374761393UL;
    static constexpr int ROTATE = 13;
#endif
    Py_uhash_t acc = PRIME_5;

    bool add(PyObject* item) noexcept {
        const Py_hash_t lane = PyObject_Hash(item);
        if (lane == -1) [[unlikely]]
            return false;
        acc += static_cast<Py_uhash_t>(lane) * PRIME_2;
        acc = std::rotl(acc, ROTATE);
        acc *= PRIME_1;
        return true;
    }

    Py_hash_t finish(Py_ssize_t length) const noexcept {
        // The length, mangled to keep the historical value of hash(()).
        const Py_uhash_t h = acc + (static_cast<Py_uhash_t>(length) ^ (PRIME_5 ^ 3527539UL));
        return h == static_cast<Py_uhash_t>(-1) ? 1546275796 : static_cast<Py_hash_t>(h);
    }
};

// hash() of the key tuple; -1 with an exception set.
inline Py_hash_t key_hash(const CallKey& key) noexcept {
    TupleHasher hasher;
    if (!key.each_item([&](PyObject* item) noexcept { return hasher.add(item); })) return -1;
    return hasher.finish(key.size());
}

// The key of a call as an object: the argument that is its own key, or the
// key tuple, which is `*spare` when that has the size needed (taken from it),
// a new one otherwise. New reference, or null with an exception set.
inline PyObject* make_key(const CallKey& call, PyObject** spare) noexcept {
    if (PyObject* own = call.own_key()) return Py_NewRef(own);
    const Py_ssize_t size = call.size();
    PyObject* key;
    if (REUSE_KEY_TUPLES && *spare && PyTuple_GET_SIZE(*spare) == size && Py_REFCNT(*spare) == 1) {
        key = *spare;
        *spare = nullptr;
        // The collector stops tracking a tuple of untracked objects (the
        // spare's Nones); what it holds now may be otherwise.
        if (!PyObject_GC_IsTracked(key)) PyObject_GC_Track(key);
    } else {
        key = PyTuple_New(size);
        if (!key) return nullptr;
    }
    Py_ssize_t pos = 0;
    call.each_item([&](PyObject* item) noexcept {
        PyTuple_SET_ITEM(key, pos++, Py_NewRef(item));
        return true;
    });
    return key;
}

// Releases a key made by make_key. A key tuple that nothing else holds (it
// was not stored, and no Python code run meanwhile took it) has its items
// replaced by None and is kept in `*spare` for the next call, unless that
// holds one already: a hit then allocates nothing. Parked, it is an ordinary
// tuple of Nones to anything that finds it (gc.get_objects()); make_key
// takes it only while nothing else holds it. The call's caller still holds
// every argument (and the keyword names), so emptying releases no last
// reference; should a finaliser run all the same and call the wrapper, the
// spare it parks is kept.
inline void drop_key(PyObject* key, PyObject** spare) noexcept {
    // An argument that is its own key is held by the caller too: the first
    // test sends it on its way.
    if (!REUSE_KEY_TUPLES || Py_REFCNT(key) != 1 || !PyTuple_CheckExact(key) || *spare) {
        Py_DECREF(key);
        return;
    }
    for (Py_ssize_t i = PyTuple_GET_SIZE(key); i-- > 0;) {
        PyObject* item = PyTuple_GET_ITEM(key, i);
        PyTuple_SET_ITEM(key, i, Py_None);  // immortal: held without a reference, overwritten the same way
        Py_DECREF(item);
    }
    if (!*spare)
        *spare = key;
    else
        Py_DECREF(key);  // a call made meanwhile parked its own
}

// Owns a key made by make_key for the length of a call and gives it back
// through drop_key.
class KeyHold {
public:
    explicit KeyHold(PyObject** spare) noexcept : spare_(spare) {}
    KeyHold(const KeyHold&) = delete;
    KeyHold& operator=(const KeyHold&) = delete;
    ~KeyHold() {
        if (key_) drop_key(key_, spare_);
    }
    // Makes the key unless it is made already; null with an exception set.
    PyObject* make(const CallKey& call) noexcept {
        if (!key_) key_ = make_key(call, spare_);
        return key_;
    }
    PyObject* get() const noexcept { return key_; }

private:
    PyObject* key_ = nullptr;
    PyObject** spare_;
};

// ---------------------------------------------------------------------------
// Stack depth
// ---------------------------------------------------------------------------

// A wrapper calls the callable it wraps from C, and that callable may be a
// wrapper in turn: a chain of them recurses in C with no interpreter frame
// in between. The interpreter's depth counter counts calls, not bytes, and
// before 3.14 lets such a chain overflow a small thread stack before it
// trips, so the stack's own bounds are checked as well.
struct ThreadStack {
    std::uintptr_t low;     // lowest address of the stack
    std::uintptr_t margin;  // refuse to go deeper with less than this left
    bool read;              // low and margin are set (both 0 when the system does not say)
};

inline thread_local ThreadStack thread_stack{};

QK_COLD inline void read_thread_stack() noexcept {
    std::uintptr_t low = 0, high = 0;
    ThreadStack& s = thread_stack;
    if (qk::thread_stack_bounds(&low, &high)) {
        // What is left for the callable at the deepest level allowed: a
        // quarter of the stack, 64 KiB at most.
        s.low = low;
        s.margin = std::min<std::uintptr_t>((high - low) / 4, 64 * 1024);
    }
    s.read = true;
}

// Whether the running thread has too little stack left for one more level.
inline bool stack_nearly_full() noexcept {
    if (!thread_stack.read) [[unlikely]]
        read_thread_stack();
    // Unsigned: an address outside the stack (a stack the system did not
    // report, such as a coroutine library's) never counts as near its end.
    return qk::stack_address() - thread_stack.low < thread_stack.margin;
}

}  // namespace qk::memo
