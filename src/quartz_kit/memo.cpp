// quartz_kit.memo: lru_cache, a memoising decorator that behaves as
// functools.lru_cache and keeps its results in an LRUCache (a TTLCache when
// results have a lifetime), reached through that type's native method table
// like any other extension would.
#include "memo.hpp"

#include "recency_map.hpp"

namespace {

using qk::Ref;
using qk::memo::MemoObject;
using qk::memo::MissKind;
using qk::memo::Store;
namespace qkc = quartz_kit::capi;

qk::ModuleRecord record;
qkc::RecencyMapModule lru;            // LRUCache's type, table and MISSING
qkc::ExpiringMapModule ttl_module{};  // TTLCache's type and table, imported with the first wrapper given a ttl
PyObject* kwd_mark = nullptr;         // separates positional from keyword arguments in keys
PyObject* cache_info_type = nullptr;  // functools._CacheInfo
PyObject* update_wrapper = nullptr;   // functools.update_wrapper
PyObject* default_maxsize = nullptr;  // 128
extern PyTypeObject MemoType;

inline MemoObject* M(PyObject* o) noexcept { return reinterpret_cast<MemoObject*>(o); }
inline quartz_kit::LRUCache* C(PyObject* o) noexcept { return qkc::as<quartz_kit::LRUCache>(o); }

// The traceback entries of a wrapper's calls. What the wrapped callable
// raises passes through unmarked, as through functools' wrapper; the entry
// marks failures of the wrapper's own steps (hashing the arguments, the
// store).
constexpr const char* WHERE_CALL = "quartz_kit.memo._lru_cache_wrapper.__call__";

QK_COLD PyObject* raise_cleared() noexcept {
    PyErr_SetString(PyExc_ReferenceError, "the lru_cache wrapper was cleared by the garbage collector");
    return nullptr;
}

QK_COLD PyObject* raise_too_deep() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return nullptr;
}

// Calls of wrapped callables in progress, in every thread together: at least
// the depth of any one thread's chain (counted under the interpreter's lock).
Py_ssize_t calls_in_progress = 0;
// A chain this shallow cannot be what fills a stack: it is not checked.
constexpr Py_ssize_t SHALLOW = 64;

QK_NOINLINE PyObject* call_deep(MemoObject* m, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (qk::memo::stack_nearly_full()) return raise_too_deep();
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    ++calls_in_progress;
    PyObject* result = PyObject_Vectorcall(m->func, args, nargsf, kwnames);
    --calls_in_progress;
    Py_LeaveRecursiveCall();
    return result;
}

// A call of the wrapped callable: the only place where a wrapper goes one
// level deeper, so the depth is checked here and nowhere on the hit paths.
// The wrapper's caller holds it, so the callable is not cleared meanwhile.
inline PyObject* call_wrapped(MemoObject* m, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (calls_in_progress >= SHALLOW) [[unlikely]]
        return call_deep(m, args, nargsf, kwnames);
    ++calls_in_progress;
    PyObject* result = PyObject_Vectorcall(m->func, args, nargsf, kwnames);
    --calls_in_progress;
    return result;
}

// ---------------------------------------------------------------------------
// Stores: an LRUCache (or any type whose native method table starts with
// LRUCache's slots in their order, read from the instance) or a dict
// ---------------------------------------------------------------------------

// The default of `_get`: an object no caller ever sees, so it is never a
// stored result.
PyObject* absent = nullptr;
quartz_kit::LRUCacheOptArgs absent_default = {1, nullptr};

// 1 with a new reference in *value, 0 absent, -1 error. A found entry
// becomes the most recent.
template <Store S>
inline int find(MemoObject* m, PyObject* cache, PyObject* key, quartz_kit::native_long nk, PyObject** value) noexcept {
    if constexpr (S == Store::lru) {
        Ref v = Ref::steal(m->table->_get(C(cache), nk, key, &absent_default));
        if (!v) [[unlikely]]
            return -1;
        if (v.get() == absent) return 0;
        *value = v.release();
        return 1;
    } else {
        static_cast<void>(m);
        static_cast<void>(nk);
        return qk::dict_get(cache, key, value);
    }
}

// Stores the result of a miss; `maybe_stored` when the key may have been
// stored since it was found missing. A key stored meanwhile keeps its result
// in an LRU store, as functools' bounded cache does; the dict store replaces
// it, as functools' unbounded one does. 0, or -1 with an exception set.
template <Store S>
inline int keep(MemoObject* m, PyObject* cache, PyObject* key, quartz_kit::native_long nk, PyObject* result,
                bool maybe_stored) noexcept {
    if constexpr (S == Store::lru) {
        const quartz_kit::LRUCacheVTable* table = m->table;
        int stored = maybe_stored ? table->_has(C(cache), nk, key) : 0;
        if (!stored && !PyErr_Occurred()) table->_set(C(cache), nk, key, result);
        if (PyErr_Occurred()) [[unlikely]]
            return -1;
    } else {
        static_cast<void>(nk);
        static_cast<void>(maybe_stored);
        if (PyDict_SetItem(cache, key, result) < 0) return -1;
    }
    ++m->changes;
    return 0;
}

// A miss: the call of the wrapped callable, its result stored. The cache is
// held across the call, which may run anything (this wrapper again,
// cache_clear, other threads).
template <Store S>
PyObject* call_and_keep(MemoObject* m, PyObject* key, quartz_kit::native_long nk, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept {
    if (!m->cache) [[unlikely]]  // cleared while this thread waited for another's call
        return raise_cleared();
    ++m->misses;
    const uint64_t changes = m->changes;
    Ref cache = Ref::borrow(m->cache);
    Ref result = Ref::steal(call_wrapped(m, args, nargsf, kwnames));
    if (!result) return nullptr;
    if (keep<S>(m, cache.get(), key, nk, result.get(), m->changes != changes) < 0) return qk::fail(WHERE_CALL);
    return result.release();
}

// ---------------------------------------------------------------------------
// Single flight across threads (thread_safe=True)
// ---------------------------------------------------------------------------

// One call in progress, entered in the wrapper's `pending` dict under its key
// for as long as it runs. Its gate is held by the calling thread until the
// outcome is set; a waiting thread takes the gate and gives it back at once,
// which lets the next waiter through.
struct FlightObject {
    PyObject_HEAD
    PyThread_type_lock gate;
    unsigned long owner;  // the thread making the call
    PyObject* result;     // once done: the result, or null with `error`
    PyObject* error;      // once done: the exception raised, when it is an Exception
    bool done;            // the outcome is set; not when the caller gave up (a BaseException)
    bool landed;          // the call ended (done or given up) and the gate is open
};

void flight_dealloc(PyObject* self) noexcept {
    auto* f = reinterpret_cast<FlightObject*>(self);
    if (f->gate) PyThread_free_lock(f->gate);
    Py_XDECREF(f->result);
    Py_XDECREF(f->error);
    PyObject_Free(self);
}

PyTypeObject FlightType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.memo._Flight",
    .tp_basicsize = sizeof(FlightObject),
    .tp_itemsize = 0,
    .tp_dealloc = flight_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A call in progress, which other threads wait for.",
};

FlightObject* new_flight() noexcept {
    auto* f = PyObject_New(FlightObject, &FlightType);
    Ref flight = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (!flight) return nullptr;
    f->owner = PyThread_get_thread_ident();
    f->result = f->error = nullptr;
    f->done = f->landed = false;
    f->gate = PyThread_allocate_lock();
    if (!f->gate || !PyThread_acquire_lock(f->gate, NOWAIT_LOCK)) {
        PyErr_NoMemory();
        return nullptr;
    }
    return reinterpret_cast<FlightObject*>(flight.release());
}

// Waits, without the interpreter's lock, until the flight's call ended.
// Signal handlers run meanwhile; -1 when one raised.
int wait_for(FlightObject* f) noexcept {
    PyLockStatus got;
    do {
        Py_BEGIN_ALLOW_THREADS got = PyThread_acquire_lock_timed(f->gate, -1, 1);
        Py_END_ALLOW_THREADS if (got == PY_LOCK_INTR && Py_MakePendingCalls() < 0) return -1;
    } while (got != PY_LOCK_ACQUIRED);
    PyThread_release_lock(f->gate);
    return 0;
}

// The outcome of the leading call goes to the flight (the exception stays
// set for the caller too), the flight leaves `pending` and its waiters are
// let through.
void land(MemoObject* m, PyObject* pending, PyObject* key, FlightObject* f, PyObject* result) noexcept {
    if (result) {
        f->result = Py_NewRef(result);
        f->done = true;
    } else {
        PyObject* exc = PyErr_GetRaisedException();
        if (exc && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
            f->error = Py_NewRef(exc);
            f->done = true;
        }
        PyErr_SetRaisedException(exc);
    }
    // Removal may run a key's __eq__: the caller's own exception waits aside.
    PyObject* saved = PyErr_GetRaisedException();
    {
        PyObject* found = nullptr;
        const int r = qk::dict_get(pending, key, &found);
        Ref entry = Ref::steal(found);
        if (r > 0 && entry.get() == reinterpret_cast<PyObject*>(f)) PyDict_DelItem(pending, key);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(m));
    PyErr_SetRaisedException(saved);
    f->landed = true;
    PyThread_release_lock(f->gate);
}

// A miss with single flight: the first thread to miss a key calls the
// function; the others wait for its outcome (counted as hits) and share it.
// A thread that meets its own flight (the function calling itself with the
// same arguments) calls again, as without single flight.
template <Store S>
PyObject* call_single_flight(MemoObject* m, PyObject* key, quartz_kit::native_long nk, PyObject* const* args,
                             size_t nargsf, PyObject* kwnames) noexcept {
    Ref pending = Ref::borrow(m->pending);
    for (;;) {
        PyObject* found;
        if (qk::dict_get(pending.get(), key, &found) < 0) return qk::fail(WHERE_CALL);
        Ref flight = Ref::steal(found);
        auto* f = reinterpret_cast<FlightObject*>(found);
        if (f && f->landed) f = nullptr;  // left behind by a removal that failed: replaced below
        if (f && f->owner != PyThread_get_thread_ident()) {
            ++m->hits;
            if (wait_for(f) < 0) return qk::fail(WHERE_CALL);
            if (!m->cache) [[unlikely]]
                return raise_cleared();
            if (f->result) return Py_NewRef(f->result);
            if (f->error) {
                PyErr_SetRaisedException(Py_NewRef(f->error));
                return nullptr;
            }
            // The leading call gave up: whoever finds the key still missing
            // leads the next one.
            Ref cache = Ref::borrow(m->cache);
            PyObject* value;
            int r = find<S>(m, cache.get(), key, nk, &value);
            if (r < 0) return qk::fail(WHERE_CALL);
            if (r > 0) return value;
            continue;
        }
        if (f) return call_and_keep<S>(m, key, nk, args, nargsf, kwnames);
        Ref mine = Ref::steal(reinterpret_cast<PyObject*>(new_flight()));
        if (!mine || PyDict_SetItem(pending.get(), key, mine.get()) < 0) return qk::fail(WHERE_CALL);
        PyObject* result = call_and_keep<S>(m, key, nk, args, nargsf, kwnames);
        land(m, pending.get(), key, reinterpret_cast<FlightObject*>(mine.get()), result);
        return result;
    }
}

// ---------------------------------------------------------------------------
// Coroutine functions
// ---------------------------------------------------------------------------

// From quartz_kit._memo_async, imported with the first coroutine function
// decorated: the coroutine functions whose coroutines a miss (`call`) and a
// hit (`hit`) return, and `mark`, which marks a wrapper for inspect. A hit's
// coroutine is a real one: awaiting it takes the interpreter's fast path for
// coroutines, where an awaitable of another type has to end by raising
// StopIteration (an instance made and dropped per await).
PyObject* async_call = nullptr;
PyObject* async_hit = nullptr;
PyObject* async_mark = nullptr;

// A miss of a coroutine function: async_call(wrapper, pending, key, func,
// *args, **kwargs), which looks again when awaited, then shares a call in
// flight or makes one.
PyObject* call_async(MemoObject* m, PyObject* key, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    constexpr Py_ssize_t LEAD = 4, SMALL = 16;
    PyObject* small[SMALL];
    PyObject** all = small;
    if (total + LEAD > SMALL) {
        all = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(total + LEAD)));
        if (!all) return PyErr_NoMemory();
    }
    all[0] = reinterpret_cast<PyObject*>(m);
    all[1] = m->pending;
    all[2] = key;
    all[3] = m->func;
    for (Py_ssize_t i = 0; i < total; ++i) all[LEAD + i] = args[i];
    PyObject* coro = PyObject_Vectorcall(async_call, all, static_cast<size_t>(nargs + LEAD), kwnames);
    if (all != small) PyMem_Free(all);
    return coro;
}

// ---------------------------------------------------------------------------
// The call paths (vectorcall)
// ---------------------------------------------------------------------------

template <Store S, MissKind K>
inline PyObject* answer_miss(MemoObject* m, PyObject* key, quartz_kit::native_long nk, PyObject* const* args,
                             size_t nargsf, PyObject* kwnames) noexcept {
    if constexpr (K == MissKind::call)
        return call_and_keep<S>(m, key, nk, args, nargsf, kwnames);
    else if constexpr (K == MissKind::one_flight)
        return call_single_flight<S>(m, key, nk, args, nargsf, kwnames);
    else
        return call_async(m, key, args, nargsf, kwnames);
}

PyObject* call_uncached(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    MemoObject* m = M(self);
    if (!m->func) [[unlikely]]
        return raise_cleared();
    ++m->misses;
    return call_wrapped(m, args, nargsf, kwnames);
}

// A hit: the stored result, or for a coroutine function a coroutine that
// returns it.
template <MissKind K>
inline PyObject* answer_hit(MemoObject* m, Ref value) noexcept {
    ++m->hits;
    if constexpr (K == MissKind::coroutine) {
        PyObject* v = value.get();
        return PyObject_Vectorcall(async_hit, &v, 1, nullptr);
    } else {
        return value.release();
    }
}

template <MissKind K>
PyObject* call_dict(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    MemoObject* m = M(self);
    if (!m->func) [[unlikely]]
        return raise_cleared();
    const qk::memo::CallKey call(kwd_mark, args, PyVectorcall_NARGS(nargsf), kwnames, m->typed);
    qk::memo::KeyHold key(&m->spare_key);
    if (!key.make(call)) [[unlikely]]
        return qk::fail(WHERE_CALL);
    // Held: the dict may change during the call of async_hit.
    Ref found = Ref::borrow(PyDict_GetItemWithError(m->cache, key.get()));
    if (found) return answer_hit<K>(m, std::move(found));
    if (PyErr_Occurred()) [[unlikely]]
        return qk::fail(WHERE_CALL);
    return answer_miss<Store::dict, K>(m, key.get(), 0, args, nargsf, kwnames);
}

// The equality test of a stored key against a call's key tuple, which need
// not exist: item by item, as tuples compare (the stored item on the left),
// on the stored key tuple of the same size. A stored key of another kind
// (only code other than the wrapper stores one) is compared with the key
// tuple itself, made for the purpose.
struct KeyMatch {
    const qk::memo::CallKey* call;
    qk::memo::KeyHold* key;
};

int key_matches(void* context, PyObject* stored) noexcept {
    const KeyMatch& match = *static_cast<const KeyMatch*>(context);
    const qk::memo::CallKey& call = *match.call;
    if (!PyTuple_CheckExact(stored) || PyTuple_GET_SIZE(stored) != call.size()) [[unlikely]] {
        PyObject* key = match.key->make(call);
        return key ? PyObject_RichCompareBool(stored, key, Py_EQ) : -1;
    }
    // The cache holds `stored`, and the stored key tuple its items, while this runs.
    PyObject* const* items = &PyTuple_GET_ITEM(stored, 0);
    int answer = 1;
    call.each_item([&](PyObject* item) noexcept {
        PyObject* s = *items++;
        const qk::lru::Match known = qk::lru::primitive_equal(s, item, qk::lru::MAX_KEY_NESTING);
        if (known != qk::lru::Match::undecided) [[likely]] {
            answer = known == qk::lru::Match::equal;
            return answer == 1;
        }
        answer = PyObject_RichCompareBool(s, item, Py_EQ);
        return answer == 1;
    });
    return answer;
}

// A store driven through LRUCache's slots: the call's key is looked up by its
// hash and an item-by-item comparison, and a key tuple is made only to store
// a miss.
template <MissKind K>
PyObject* call_lru(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    MemoObject* m = M(self);
    if (!m->func) [[unlikely]]
        return raise_cleared();
    const quartz_kit::LRUCacheVTable* table = m->table;
    const qk::memo::CallKey call(kwd_mark, args, PyVectorcall_NARGS(nargsf), kwnames, m->typed);
    if (PyObject* own = call.own_key()) {
        // The caller holds the argument for the length of the call.
        const Py_hash_t hash = PyObject_Hash(own);
        if (hash == -1) [[unlikely]]
            return qk::fail(WHERE_CALL);
        const quartz_kit::native_long nk = quartz_kit::narrow_hash(hash);
        Ref value = Ref::steal(table->_get(C(m->cache), nk, own, &absent_default));
        if (!value) [[unlikely]]
            return qk::fail(WHERE_CALL);
        if (value.get() != absent) [[likely]]
            return answer_hit<K>(m, std::move(value));
        return answer_miss<Store::lru, K>(m, own, nk, args, nargsf, kwnames);
    }
    const Py_hash_t hash = qk::memo::key_hash(call);
    if (hash == -1) [[unlikely]]
        return qk::fail(WHERE_CALL);
    const quartz_kit::native_long nk = quartz_kit::narrow_hash(hash);
    qk::memo::KeyHold key(&m->spare_key);
    KeyMatch match{&call, &key};
    Ref value = Ref::steal(table->_get_matching(C(m->cache), nk, key_matches, &match, &absent_default));
    if (!value) [[unlikely]]
        return qk::fail(WHERE_CALL);
    if (value.get() != absent) [[likely]]
        return answer_hit<K>(m, std::move(value));
    if (!key.make(call)) [[unlikely]]
        return qk::fail(WHERE_CALL);
    return answer_miss<Store::lru, K>(m, key.get(), nk, args, nargsf, kwnames);
}

template <MissKind K>
constexpr vectorcallfunc call_path(Store store) noexcept {
    return store == Store::lru ? call_lru<K> : store == Store::dict ? call_dict<K> : call_uncached;
}

// ---------------------------------------------------------------------------
// The async helper's access to a wrapper's store (private module functions)
// ---------------------------------------------------------------------------

MemoObject* as_wrapper(PyObject* obj) noexcept;

// _lookup(wrapper, key, default): the stored result (counted as a hit and
// made the most recent) or default.
PyObject* helper_lookup(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    constexpr const char* where = "quartz_kit.memo._lookup";
    if (nargs != 3) {
        qk::raise_argtuple_invalid("_lookup", true, 3, 3, nargs);
        return qk::fail(where);
    }
    MemoObject* m = as_wrapper(args[0]);
    if (!m) return qk::fail(where);
    if (!m->cache) return Py_NewRef(args[2]);
    Ref cache = Ref::borrow(m->cache);
    PyObject* value = nullptr;
    int r;
    if (m->store == Store::lru) {
        quartz_kit::native_long nk;
        if (!quartz_kit::capi::key_of(args[1], &nk)) return qk::fail(where);
        r = find<Store::lru>(m, cache.get(), args[1], nk, &value);
    } else {
        r = find<Store::dict>(m, cache.get(), args[1], 0, &value);
    }
    if (r < 0) return qk::fail(where);
    if (r == 0) return Py_NewRef(args[2]);
    ++m->hits;
    return value;
}

// _store(wrapper, key, value): stores a result unless the key has one.
PyObject* helper_store(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    constexpr const char* where = "quartz_kit.memo._store";
    if (nargs != 3) {
        qk::raise_argtuple_invalid("_store", true, 3, 3, nargs);
        return qk::fail(where);
    }
    MemoObject* m = as_wrapper(args[0]);
    if (!m) return qk::fail(where);
    if (!m->cache) Py_RETURN_NONE;
    Ref cache = Ref::borrow(m->cache);
    int r;
    if (m->store == Store::lru) {
        quartz_kit::native_long nk;
        if (!quartz_kit::capi::key_of(args[1], &nk)) return qk::fail(where);
        r = keep<Store::lru>(m, cache.get(), args[1], nk, args[2], true);
    } else {
        PyObject* was = PyDict_SetDefault(cache.get(), args[1], args[2]);
        r = was ? 0 : -1;
        if (was) ++m->changes;
    }
    if (r < 0) return qk::fail(where);
    Py_RETURN_NONE;
}

// _tally(wrapper, hit): counts a hit (a call that shared another's) or a miss
// (a call of the function).
PyObject* helper_tally(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    constexpr const char* where = "quartz_kit.memo._tally";
    if (nargs != 2) {
        qk::raise_argtuple_invalid("_tally", true, 2, 2, nargs);
        return qk::fail(where);
    }
    MemoObject* m = as_wrapper(args[0]);
    if (!m) return qk::fail(where);
    if (args[1] == Py_True)
        ++m->hits;
    else
        ++m->misses;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// Whether `func` is a coroutine function, as inspect.iscoroutinefunction
// says; a plain function or a wrapper answers without importing inspect.
int is_coroutine_function(PyObject* func) noexcept {
    if (Py_IS_TYPE(func, &MemoType)) return M(func)->coroutine;
    if (PyCFunction_Check(func) || PyType_Check(func)) return 0;
    if (PyFunction_Check(func)) {
        auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func));
        if (code->co_flags & CO_COROUTINE) return 1;
        // inspect.markcoroutinefunction leaves this attribute.
        PyObject* fdict = reinterpret_cast<PyFunctionObject*>(func)->func_dict;
        if (!fdict) return 0;
        PyObject* found;
        const int has = qk::dict_get_string(fdict, "_is_coroutine_marker", &found);
        Ref mark = Ref::steal(found);
        if (has <= 0) return has;
    }
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return -1;
    Ref answer = Ref::steal(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", func));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// ttl as lru_cache takes it: a positive number of seconds (infinity: results
// never expire), refused with TTLCache's own error otherwise. -1.0 with an
// exception set.
double ttl_seconds(PyObject* ttl) noexcept {
    const double t = PyFloat_AsDouble(ttl);
    if (t == -1.0 && PyErr_Occurred()) return -1.0;
    if (!(t > 0.0)) {
        PyErr_Format(PyExc_ValueError, "ttl must be a positive number of seconds, not %R", ttl);
        return -1.0;
    }
    return t;
}

// TTLCache's module, imported with the first wrapper given a ttl (so that
// memo alone does not import it). Its table is read from each instance.
int import_ttl_cache() noexcept {
    if (ttl_module.TTLCache_Type) return 0;
    qkc::ExpiringMapModule imported;
    if (qkc::import_expiring_map(&imported) < 0) return -1;
    if (ttl_module.TTLCache_Type)  // imported meanwhile by another thread
        Py_DECREF(imported.TTLCache_Type);
    else
        ttl_module = imported;  // kept for the process
    return 0;
}

// The store of a bounded wrapper, or of any wrapper with a lifetime: a new
// LRUCache of capacity `maxsize`, or with `ttl` (null for none; a positive
// number of seconds) a TTLCache, and the native method table its instance
// carries (a store type whose table starts with LRUCache's slots, in their
// order, serves as well).
PyObject* new_lru_store(Py_ssize_t maxsize, int thread_safe, PyObject* ttl,
                        const quartz_kit::LRUCacheVTable** table) noexcept {
    PyObject* cache;
    if (ttl) {
        const double seconds = ttl_seconds(ttl);
        if (seconds < 0 || import_ttl_cache() < 0) return nullptr;
        Ref capacity = Ref::steal(PyLong_FromSsize_t(maxsize));
        Ref lifetime = Ref::steal(capacity ? PyFloat_FromDouble(seconds) : nullptr);
        Ref kwnames = Ref::steal(lifetime ? Py_BuildValue("(s)", "thread_safe") : nullptr);
        if (!kwnames) return nullptr;
        PyObject* args[] = {capacity.get(), lifetime.get(), thread_safe ? Py_True : Py_False};
        cache = PyObject_Vectorcall(reinterpret_cast<PyObject*>(ttl_module.TTLCache_Type), args, 2, kwnames.get());
    } else {
        cache = PyObject_CallFunction(reinterpret_cast<PyObject*>(lru.LRUCache_Type), "nO", maxsize,
                                      thread_safe ? Py_True : Py_False);
    }
    if (cache) *table = qkc::vtable(C(cache));
    return cache;
}

// A wrapper of `func` (not yet passed through update_wrapper). `maxsize` is
// None or an int that is not negative; `ttl` is None or a lifetime in seconds.
PyObject* new_wrapper(PyObject* func, PyObject* maxsize, PyObject* typed, int thread_safe, PyObject* ttl) noexcept {
    if (!PyCallable_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    int typed_value = PyObject_IsTrue(typed);
    if (typed_value < 0) return nullptr;
    Py_ssize_t maxsize_value = -1;
    Store store = Store::dict;
    if (maxsize != Py_None) {
        maxsize_value = PyNumber_AsSsize_t(maxsize, PyExc_OverflowError);
        if (maxsize_value == -1 && PyErr_Occurred()) return nullptr;
        if (maxsize_value < 0) maxsize_value = 0;
        if (maxsize_value == 0)
            store = Store::none;
        else if (static_cast<size_t>(maxsize_value) <= *qk::common.MAX_CAPACITY)
            store = Store::lru;
        // Larger bounds than an LRUCache holds cannot be reached in memory:
        // such a cache is kept unbounded, in a dict.
    }
    if (ttl == Py_None) ttl = nullptr;
    Py_ssize_t capacity = maxsize_value;
    if (ttl && store == Store::dict) {
        // Lifetimes need a TTLCache, whose largest capacity stands for no
        // bound: its memory is taken as entries arrive.
        store = Store::lru;
        capacity = static_cast<Py_ssize_t>(*qk::common.MAX_CAPACITY);
    }
    int coroutine = is_coroutine_function(func);
    if (coroutine < 0) return nullptr;
    MissKind miss = coroutine ? MissKind::coroutine : thread_safe ? MissKind::one_flight : MissKind::call;
    if (store == Store::none) miss = MissKind::call;  // nothing is kept, so nothing is shared
    if (coroutine && !async_mark) {
        Ref helper = Ref::steal(PyImport_ImportModule("quartz_kit._memo_async"));
        Ref call = Ref::steal(helper ? PyObject_GetAttrString(helper.get(), "call") : nullptr);
        Ref hit = Ref::steal(call ? PyObject_GetAttrString(helper.get(), "hit") : nullptr);
        Ref mark = Ref::steal(hit ? PyObject_GetAttrString(helper.get(), "mark") : nullptr);
        if (!mark) return nullptr;
        async_hit = hit.release();
        async_call = call.release();  // both set, or neither
        async_mark = mark.release();
    }
    Ref cache;
    const quartz_kit::LRUCacheVTable* table = nullptr;
    if (store == Store::lru)
        cache = Ref::steal(new_lru_store(capacity, thread_safe, ttl, &table));
    else if (store == Store::dict)
        cache = Ref::steal(PyDict_New());
    if (store != Store::none && !cache) return nullptr;
    Ref pending;
    if (miss != MissKind::call && !(pending = Ref::steal(PyDict_New()))) return nullptr;

    MemoObject* m = PyObject_GC_New(MemoObject, &MemoType);
    if (!m) return nullptr;
    m->vectorcall = miss == MissKind::coroutine    ? call_path<MissKind::coroutine>(store)
                    : miss == MissKind::one_flight ? call_path<MissKind::one_flight>(store)
                                                   : call_path<MissKind::call>(store);
    m->func = Py_NewRef(func);
    m->cache = cache.release();
    m->table = table;
    m->pending = pending.release();
    m->spare_key = nullptr;
    m->maxsize = Py_NewRef(maxsize);
    m->typed_obj = Py_NewRef(typed);
    m->ttl = Py_XNewRef(ttl);
    m->dict = nullptr;
    m->weakreflist = nullptr;
    m->maxsize_value = maxsize_value;
    m->hits = m->misses = 0;
    m->changes = 0;
    m->store = store;
    m->miss = miss;
    m->typed = typed_value;
    m->coroutine = coroutine != 0;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
    return reinterpret_cast<PyObject*>(m);
}

// new_wrapper, then functools.update_wrapper(wrapper, func).
PyObject* decorate(PyObject* func, PyObject* maxsize, PyObject* typed, int thread_safe, PyObject* ttl) noexcept {
    Ref wrapper = Ref::steal(new_wrapper(func, maxsize, typed, thread_safe, ttl));
    if (!wrapper) return nullptr;
    PyObject* args[] = {wrapper.get(), func};
    Ref updated = Ref::steal(PyObject_Vectorcall(update_wrapper, args, 2, nullptr));
    if (updated && M(wrapper.get())->coroutine) {
        Ref marked = Ref::steal(PyObject_CallOneArg(async_mark, wrapper.get()));
        if (!marked) return nullptr;
    }
    return updated.release();
}

// The decorator that lru_cache(maxsize, typed) returns: its self is the tuple
// (maxsize, typed, thread_safe, ttl).
PyObject* decorating_function(PyObject* params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"decorating_function", {"user_function"}, 1, 1};
    PyObject* a[1];
    constexpr const char* where = "quartz_kit.memo.lru_cache.decorating_function";
    if (!sig.parse(args, nargs, kwnames, a)) return qk::fail(where);
    PyObject* wrapper = decorate(a[0], PyTuple_GET_ITEM(params, 0), PyTuple_GET_ITEM(params, 1),
                                 PyTuple_GET_ITEM(params, 2) == Py_True, PyTuple_GET_ITEM(params, 3));
    return wrapper ? wrapper : qk::fail(where);
}

PyMethodDef decorating_def = {"decorating_function", qk::as_method(decorating_function), METH_FASTCALL | METH_KEYWORDS,
                              "decorating_function(user_function)\n--\n\n"
                              "Wraps user_function in a memoising wrapper with the parameters given to lru_cache."};

PyObject* lru_cache(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<4> sig{"lru_cache", {"maxsize", "typed", "ttl", "thread_safe"}, 2, 0};
    constexpr const char* where = "quartz_kit.memo.lru_cache";
    PyObject* a[4];
    if (!sig.parse(args, nargs, kwnames, a)) return qk::fail(where);
    PyObject* maxsize = a[0] ? a[0] : default_maxsize;
    PyObject* typed = a[1] ? a[1] : Py_False;
    PyObject* ttl = a[2] ? a[2] : Py_None;
    if (ttl != Py_None && ttl_seconds(ttl) < 0) return qk::fail(where);  // refused before anything is decorated
    int thread_safe = a[3] ? PyObject_IsTrue(a[3]) : 0;
    if (thread_safe < 0) return qk::fail(where);
    Ref bound;
    if (PyLong_Check(maxsize)) {
        int overflow;
        long v = PyLong_AsLongAndOverflow(maxsize, &overflow);
        if (v == -1 && !overflow && PyErr_Occurred()) return qk::fail(where);
        if (overflow < 0 || (overflow == 0 && v < 0)) {  // a negative maxsize is 0
            bound = Ref::steal(PyLong_FromLong(0));
            if (!bound) return qk::fail(where);
            maxsize = bound.get();
        }
    } else if (PyCallable_Check(maxsize) && PyBool_Check(typed)) {
        // The function itself was given: @lru_cache without parentheses.
        PyObject* wrapper = decorate(maxsize, default_maxsize, typed, thread_safe, ttl);
        return wrapper ? wrapper : qk::fail(where);
    } else if (maxsize != Py_None) {
        PyErr_SetString(PyExc_TypeError, "Expected first argument to be an integer, a callable, or None");
        return qk::fail(where);
    }
    Ref params = Ref::steal(PyTuple_Pack(4, maxsize, typed, thread_safe ? Py_True : Py_False, ttl));
    if (!params) return qk::fail(where);
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return qk::fail(where);
    PyObject* decorator = PyCFunction_NewEx(&decorating_def, params.get(), module_name.get());
    return decorator ? decorator : qk::fail(where);
}

// ---------------------------------------------------------------------------
// The wrapper type
// ---------------------------------------------------------------------------

PyObject* cache_info(PyObject* self, PyObject*) noexcept {
    MemoObject* m = M(self);
    Py_ssize_t size = 0;
    // A TTLCache's timer (Python code) may run inside `length`.
    Ref cache = Ref::borrow(m->cache);
    if (cache) {
        size = m->store == Store::lru ? static_cast<Py_ssize_t>(m->table->length(C(cache.get())))
                                      : PyDict_GET_SIZE(cache.get());
    }
    if (m->maxsize_value < 0) return PyObject_CallFunction(cache_info_type, "nnOn", m->hits, m->misses, Py_None, size);
    return PyObject_CallFunction(cache_info_type, "nnnn", m->hits, m->misses, m->maxsize_value, size);
}

PyObject* cache_clear(PyObject* self, PyObject*) noexcept {
    MemoObject* m = M(self);
    m->hits = m->misses = 0;
    ++m->changes;
    Ref cache = Ref::borrow(m->cache);
    if (!cache) Py_RETURN_NONE;
    if (m->store == Store::lru) {
        m->table->clear(C(cache.get()));
        if (PyErr_Occurred()) return qk::fail("quartz_kit.memo._lru_cache_wrapper.cache_clear");
    } else {
        PyDict_Clear(cache.get());
    }
    Py_RETURN_NONE;
}

PyObject* cache_parameters(PyObject* self, PyObject*) noexcept {
    MemoObject* m = M(self);
    // Without a ttl, the same dict as functools gives.
    if (m->ttl) return Py_BuildValue("{sOsOsO}", "maxsize", m->maxsize, "typed", m->typed_obj, "ttl", m->ttl);
    return Py_BuildValue("{sOsO}", "maxsize", m->maxsize, "typed", m->typed_obj);
}

// Pickled by reference, as functions are.
PyObject* reduce(PyObject* self, PyObject*) noexcept { return PyObject_GetAttrString(self, "__qualname__"); }

PyObject* copy_self(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

PyObject* get_cache(PyObject* self, void*) noexcept {
    MemoObject* m = M(self);
    return Py_NewRef(m->store == Store::lru && m->cache ? m->cache : Py_None);
}

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    MemoObject* m = M(self);
    Py_VISIT(m->func);
    Py_VISIT(m->cache);
    Py_VISIT(m->pending);
    Py_VISIT(m->spare_key);
    Py_VISIT(m->maxsize);
    Py_VISIT(m->typed_obj);
    Py_VISIT(m->ttl);
    Py_VISIT(m->dict);
    return 0;
}

// The callable goes first: releasing it or the cache may run finalisers that
// call this wrapper, which then refuses for want of the callable before it
// could look at a missing cache.
int clear(PyObject* self) noexcept {
    MemoObject* m = M(self);
    Py_CLEAR(m->func);
    Py_CLEAR(m->cache);
    Py_CLEAR(m->pending);
    Py_CLEAR(m->spare_key);
    Py_CLEAR(m->dict);
    return 0;
}

void dealloc(PyObject* self) noexcept {
    MemoObject* m = M(self);
    PyObject_GC_UnTrack(self);
    // Each wrapper holds the callable it decorates, which may be a wrapper in
    // turn: a long chain is destroyed a level at a time, not by C recursion.
    Py_TRASHCAN_BEGIN(self, dealloc) if (m->weakreflist) PyObject_ClearWeakRefs(self);
    clear(self);
    Py_CLEAR(m->maxsize);
    Py_CLEAR(m->typed_obj);
    Py_CLEAR(m->ttl);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

PyMethodDef wrapper_methods[] = {
    {"cache_info", cache_info, METH_NOARGS, "cache_info($self, /)\n--\n\nReport cache statistics"},
    {"cache_clear", cache_clear, METH_NOARGS, "cache_clear($self, /)\n--\n\nClear the cache and cache statistics"},
    {"cache_parameters", cache_parameters, METH_NOARGS,
     "cache_parameters($self, /)\n--\n\nThe maxsize and typed given to lru_cache, and the ttl when one was given"},
    {"__reduce__", reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickles the wrapper as a reference to it by its qualified name."},
    {"__copy__", copy_self, METH_VARARGS, "__copy__($self, /)\n--\n\nThe wrapper itself, as for functions."},
    {"__deepcopy__", copy_self, METH_VARARGS,
     "__deepcopy__($self, memo, /)\n--\n\nThe wrapper itself, as for functions."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wrapper_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"cache", get_cache, nullptr,
     "The LRUCache holding the results, a TTLCache with a ttl (None when maxsize is 0, or None without a ttl).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject MemoType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.memo._lru_cache_wrapper",
    .tp_basicsize = sizeof(MemoObject),
    .tp_itemsize = 0,
    .tp_dealloc = dealloc,
    .tp_vectorcall_offset = offsetof(MemoObject, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = "A function memoised by lru_cache.",
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_weaklistoffset = offsetof(MemoObject, weakreflist),
    .tp_methods = wrapper_methods,
    .tp_getset = wrapper_getset,
    .tp_descr_get = descr_get,
    .tp_dictoffset = offsetof(MemoObject, dict),
};

MemoObject* as_wrapper(PyObject* obj) noexcept {
    if (Py_IS_TYPE(obj, &MemoType)) [[likely]] {
        if (M(obj)->func) return M(obj);
        raise_cleared();
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "expected an lru_cache wrapper, not %.200s", Py_TYPE(obj)->tp_name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

PyMethodDef module_functions[] = {
    {"lru_cache", qk::as_method(lru_cache), METH_FASTCALL | METH_KEYWORDS,
     "lru_cache(maxsize=128, typed=False, *, ttl=None, thread_safe=False)\n--\n\n"
     "Least-recently-used cache decorator, as functools.lru_cache, keeping its\n"
     "results in a quartz_kit LRUCache (available as the wrapper's `cache`).\n"
     "With ttl (seconds) each result expires ttl seconds after it was stored,\n"
     "kept in a TTLCache instead (maxsize None: of TTLCache's largest capacity).\n"
     "With thread_safe=True that cache takes its lock for each operation, and\n"
     "concurrent misses of one key in several threads share one call.\n"
     "A coroutine function's awaited results are stored, and concurrent calls\n"
     "with one key share one call."},
    {"_lookup", qk::as_method(helper_lookup), METH_FASTCALL,
     "_lookup(wrapper, key, default, /)\n--\n\n"
     "The result stored for key (counted as a hit), or default."},
    {"_store", qk::as_method(helper_store), METH_FASTCALL,
     "_store(wrapper, key, value, /)\n--\n\nStores a result for key unless it has one."},
    {"_tally", qk::as_method(helper_tally), METH_FASTCALL,
     "_tally(wrapper, hit, /)\n--\n\nCounts a hit (hit is True) or a miss."},
    {nullptr, nullptr, 0, nullptr},
};

int setup_types(PyObject* module) noexcept {
    if (qk::ready_type(module, &MemoType, nullptr) < 0) return -1;
    return PyType_Ready(&FlightType);
}

int body(PyObject* module) noexcept {
    if (qkc::import_recency_map(&lru) < 0) return -1;
    Ref functools = Ref::steal(PyImport_ImportModule("functools"));
    if (!functools) return -1;
    cache_info_type = PyObject_GetAttrString(functools.get(), "_CacheInfo");
    update_wrapper = PyObject_GetAttrString(functools.get(), "update_wrapper");
    kwd_mark = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    default_maxsize = PyLong_FromLong(128);
    absent = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    absent_default.value = absent;
    if (!cache_info_type || !update_wrapper || !kwd_mark || !default_maxsize || !absent) return -1;
    return PyModule_AddFunctions(module, module_functions);
}

const qk::ModuleSpec spec = {
    .short_name = "memo",
    .qualname = "quartz_kit.memo",
    .init_name = "init quartz_kit.memo",
    .record = &record,
    .setup_types = setup_types,
    .import_common = true,
    .body = body,
};

}  // namespace

QK_DEFINE_MODULE(memo, spec)
