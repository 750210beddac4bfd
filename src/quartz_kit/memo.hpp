// Declarations of quartz_kit.memo: the memoising wrapper's record and the
// cache keys it builds, which follow functools.lru_cache call for call.
#pragma once

#include "frame.hpp"
#include "include/quartz_kit/capi.hpp"

#include <algorithm>
#include <cstdint>

namespace qk::memo {

// Where a wrapper keeps its results.
enum class Store : int32_t {
    none,     // maxsize 0: every call is a miss and nothing is kept
    dict,     // maxsize None (or beyond an LRUCache's largest capacity), no ttl: a dict, never evicted
    lru,      // 1 <= maxsize <= MAX_CAPACITY: an LRUCache of capacity maxsize; with a ttl (any maxsize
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
    PyObject* pending;          // the calls in flight by key (MissKind other than call), or null
    PyObject* spare_key;        // a key tuple of Nones for the next call to fill (see drop_key), or null
    PyObject* maxsize;          // maxsize as given to lru_cache (after negatives became 0), for cache_parameters
    PyObject* typed_obj;        // typed as given, for cache_parameters
    PyObject* ttl;              // ttl as given (a positive number of seconds), or null without one
    PyObject* dict;             // instance attributes (update_wrapper's), or null
    PyObject* weakreflist;
    Py_ssize_t maxsize_value;   // -1 for None, else >= 0: what cache_info reports
    Py_ssize_t hits;
    Py_ssize_t misses;
    // Counts the insertions and clears done through this wrapper: a miss whose
    // call left it unchanged cannot find its key stored meanwhile, so it skips
    // the second lookup.
    uint64_t changes;
    Store store;
    MissKind miss;
    int32_t typed;              // truth value of typed
    bool coroutine;             // the wrapped callable is a coroutine function (whatever maxsize is)
};

// Whether key tuples are reused between calls: not where tuples cache their
// hash (3.14), since a reused tuple's contents change.
inline constexpr bool REUSE_KEY_TUPLES = PY_VERSION_HEX < 0x030E0000;

// The key of a call, as functools builds it: a single exact int or str
// argument is its own key; otherwise a tuple of the positional arguments,
// then (with keywords) the marker object and each keyword name and value in
// call order, then (typed) the types of the positional and keyword values.
// The tuple is `*spare` when that has the size needed (taken from it), a new
// one otherwise. New reference, or null with an exception set.
inline PyObject* make_key(PyObject* kwd_mark, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          bool typed, PyObject** spare) noexcept {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (!typed && nkw == 0 && nargs == 1) {
        PyObject* only = args[0];
        if (PyUnicode_CheckExact(only) || PyLong_CheckExact(only)) return Py_NewRef(only);
    }
    Py_ssize_t size = nargs + (nkw ? 2 * nkw + 1 : 0) + (typed ? nargs + nkw : 0);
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
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(key, pos++, Py_NewRef(args[i]));
    if (nkw) {
        PyTuple_SET_ITEM(key, pos++, Py_NewRef(kwd_mark));
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyTuple_SET_ITEM(key, pos++, Py_NewRef(PyTuple_GET_ITEM(kwnames, j)));
            PyTuple_SET_ITEM(key, pos++, Py_NewRef(args[nargs + j]));
        }
    }
    if (typed) {
        for (Py_ssize_t i = 0; i < nargs + nkw; ++i)
            PyTuple_SET_ITEM(key, pos++, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(args[i]))));
    }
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
