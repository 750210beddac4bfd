// quartz_kit.memo: lru_cache, a memoising decorator that behaves as
// functools.lru_cache and keeps its results in an LRUCache, reached through
// that type's native method table like any other extension would.
#include "memo.hpp"

namespace {

using qk::Ref;
using qk::memo::MemoObject;
using qk::memo::Store;
namespace qkc = quartz_kit::capi;

qk::ModuleRecord record;
qkc::RecencyMapModule lru;       // LRUCache's type, table and MISSING
PyObject* kwd_mark = nullptr;    // separates positional from keyword arguments in keys
PyObject* cache_info_type = nullptr;  // functools._CacheInfo
PyObject* update_wrapper = nullptr;   // functools.update_wrapper
PyObject* default_maxsize = nullptr;  // 128
extern PyTypeObject MemoType;

inline MemoObject* M(PyObject* o) noexcept { return reinterpret_cast<MemoObject*>(o); }
inline quartz_kit::LRUCache* C(PyObject* o) noexcept { return qkc::as<quartz_kit::LRUCache>(o); }

QK_COLD PyObject* raise_cleared() noexcept {
    PyErr_SetString(PyExc_ReferenceError, "the lru_cache wrapper was cleared by the garbage collector");
    return nullptr;
}

QK_COLD PyObject* raise_too_deep() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return nullptr;
}

// A call of the wrapped callable: the only place where a wrapper goes one
// level deeper, so the depth is checked here and nowhere on the hit paths.
inline PyObject* call_wrapped(MemoObject* m, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result;
    if (qk::memo::stack_nearly_full()) [[unlikely]] {
        result = raise_too_deep();
    } else {
        Ref func = Ref::borrow(m->func);  // held: clearing the wrapper meanwhile must not free it
        result = PyObject_Vectorcall(func.get(), args, nargsf, kwnames);
    }
    Py_LeaveRecursiveCall();
    return result;
}

// ---------------------------------------------------------------------------
// The three call paths (vectorcall)
// ---------------------------------------------------------------------------

PyObject* call_uncached(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    MemoObject* m = M(self);
    if (!m->func) [[unlikely]]
        return raise_cleared();
    ++m->misses;
    return call_wrapped(m, args, nargsf, kwnames);
}

PyObject* call_dict(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    MemoObject* m = M(self);
    if (!m->func) [[unlikely]]
        return raise_cleared();
    Ref key = Ref::steal(qk::memo::make_key(kwd_mark, args, PyVectorcall_NARGS(nargsf), kwnames, m->typed));
    if (!key) return nullptr;
    Ref cache = Ref::borrow(m->cache);  // held: the call below may run anything
    PyObject* found = PyDict_GetItemWithError(cache.get(), key.get());
    if (found) {
        ++m->hits;
        return Py_NewRef(found);
    }
    if (PyErr_Occurred()) return nullptr;
    ++m->misses;
    PyObject* result = call_wrapped(m, args, nargsf, kwnames);
    if (!result) return nullptr;
    if (PyDict_SetItem(cache.get(), key.get(), result) < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    ++m->changes;
    return result;
}

// Reentrancy: the wrapped function (and key comparisons inside the cache)
// may run anything, including this wrapper recursively, cache_clear, or
// another thread's calls. The cache is held across the call; after it, a key
// that was stored meanwhile is kept as it is, as functools does.
PyObject* call_lru(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    MemoObject* m = M(self);
    if (!m->func) [[unlikely]]
        return raise_cleared();
    const quartz_kit::LRUCacheVTable* table = lru.LRUCache_vtable;
    PyObject* key = qk::memo::make_key(kwd_mark, args, PyVectorcall_NARGS(nargsf), kwnames, m->typed);
    if (!key) return nullptr;
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) [[unlikely]] {
        Py_DECREF(key);
        return nullptr;
    }
    const quartz_kit::native_long native_key = quartz_kit::narrow_hash(hash);
    PyObject* cache = m->cache;
    PyObject* value = table->_get(C(cache), native_key, key, nullptr);
    if (!value) [[unlikely]] {
        Py_DECREF(key);
        return nullptr;
    }
    if (value != *lru.MISSING) [[likely]] {
        ++m->hits;
        Py_DECREF(key);
        return value;
    }
    Py_DECREF(value);
    ++m->misses;
    const uint64_t changes = m->changes;
    Py_INCREF(cache);
    PyObject* result = call_wrapped(m, args, nargsf, kwnames);
    if (result) {
        int stored = m->changes != changes ? table->_has(C(cache), native_key, key) : 0;
        if (!stored && !PyErr_Occurred()) table->_set(C(cache), native_key, key, result);
        if (PyErr_Occurred()) [[unlikely]]
            Py_CLEAR(result);
        else
            ++m->changes;
    }
    Py_DECREF(cache);
    Py_DECREF(key);
    return result;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// A wrapper of `func` (not yet passed through update_wrapper). `maxsize` is
// None or an int that is not negative.
PyObject* new_wrapper(PyObject* func, PyObject* maxsize, PyObject* typed, int thread_safe) noexcept {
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
    Ref cache;
    if (store == Store::lru)
        cache = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(lru.LRUCache_Type), "nO",
                                                 maxsize_value, thread_safe ? Py_True : Py_False));
    else if (store == Store::dict)
        cache = Ref::steal(PyDict_New());
    if (store != Store::none && !cache) return nullptr;

    MemoObject* m = PyObject_GC_New(MemoObject, &MemoType);
    if (!m) return nullptr;
    m->vectorcall = store == Store::lru ? call_lru : store == Store::dict ? call_dict : call_uncached;
    m->func = Py_NewRef(func);
    m->cache = cache.release();
    m->maxsize = Py_NewRef(maxsize);
    m->typed_obj = Py_NewRef(typed);
    m->dict = nullptr;
    m->weakreflist = nullptr;
    m->maxsize_value = maxsize_value;
    m->hits = m->misses = 0;
    m->changes = 0;
    m->store = store;
    m->typed = typed_value;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
    return reinterpret_cast<PyObject*>(m);
}

// new_wrapper, then functools.update_wrapper(wrapper, func).
PyObject* decorate(PyObject* func, PyObject* maxsize, PyObject* typed, int thread_safe) noexcept {
    Ref wrapper = Ref::steal(new_wrapper(func, maxsize, typed, thread_safe));
    if (!wrapper) return nullptr;
    PyObject* args[] = {wrapper.get(), func};
    return PyObject_Vectorcall(update_wrapper, args, 2, nullptr);
}

// The decorator that lru_cache(maxsize, typed) returns: its self is the tuple
// (maxsize, typed, thread_safe).
PyObject* decorating_function(PyObject* params, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"decorating_function", {"user_function"}, 1, 1};
    PyObject* a[1];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return decorate(a[0], PyTuple_GET_ITEM(params, 0), PyTuple_GET_ITEM(params, 1),
                    PyTuple_GET_ITEM(params, 2) == Py_True);
}

PyMethodDef decorating_def = {"decorating_function", qk::as_method(decorating_function),
                              METH_FASTCALL | METH_KEYWORDS,
                              "decorating_function(user_function)\n--\n\n"
                              "Wraps user_function in a memoising wrapper with the parameters given to lru_cache."};

PyObject* lru_cache(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<3> sig{"lru_cache", {"maxsize", "typed", "thread_safe"}, 2, 0};
    PyObject* a[3];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    PyObject* maxsize = a[0] ? a[0] : default_maxsize;
    PyObject* typed = a[1] ? a[1] : Py_False;
    int thread_safe = a[2] ? PyObject_IsTrue(a[2]) : 0;
    if (thread_safe < 0) return nullptr;
    Ref bound;
    if (PyLong_Check(maxsize)) {
        int overflow;
        long v = PyLong_AsLongAndOverflow(maxsize, &overflow);
        if (v == -1 && !overflow && PyErr_Occurred()) return nullptr;
        if (overflow < 0 || (overflow == 0 && v < 0)) {  // a negative maxsize is 0
            bound = Ref::steal(PyLong_FromLong(0));
            if (!bound) return nullptr;
            maxsize = bound.get();
        }
    } else if (PyCallable_Check(maxsize) && PyBool_Check(typed)) {
        // The function itself was given: @lru_cache without parentheses.
        return decorate(maxsize, default_maxsize, typed, thread_safe);
    } else if (maxsize != Py_None) {
        PyErr_SetString(PyExc_TypeError, "Expected first argument to be an integer, a callable, or None");
        return nullptr;
    }
    Ref params = Ref::steal(PyTuple_Pack(3, maxsize, typed, thread_safe ? Py_True : Py_False));
    if (!params) return nullptr;
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return nullptr;
    return PyCFunction_NewEx(&decorating_def, params.get(), module_name.get());
}

// ---------------------------------------------------------------------------
// The wrapper type
// ---------------------------------------------------------------------------

PyObject* cache_info(PyObject* self, PyObject*) noexcept {
    MemoObject* m = M(self);
    Py_ssize_t size = 0;
    if (m->cache) {
        size = m->store == Store::lru ? static_cast<Py_ssize_t>(lru.LRUCache_vtable->length(C(m->cache)))
                                      : PyDict_GET_SIZE(m->cache);
    }
    if (m->maxsize_value < 0)
        return PyObject_CallFunction(cache_info_type, "nnOn", m->hits, m->misses, Py_None, size);
    return PyObject_CallFunction(cache_info_type, "nnnn", m->hits, m->misses, m->maxsize_value, size);
}

PyObject* cache_clear(PyObject* self, PyObject*) noexcept {
    MemoObject* m = M(self);
    m->hits = m->misses = 0;
    ++m->changes;
    Ref cache = Ref::borrow(m->cache);
    if (!cache) Py_RETURN_NONE;
    if (m->store == Store::lru) {
        lru.LRUCache_vtable->clear(C(cache.get()));
        if (PyErr_Occurred()) return nullptr;
    } else {
        PyDict_Clear(cache.get());
    }
    Py_RETURN_NONE;
}

PyObject* cache_parameters(PyObject* self, PyObject*) noexcept {
    MemoObject* m = M(self);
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
    Py_VISIT(m->maxsize);
    Py_VISIT(m->typed_obj);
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
    Py_CLEAR(m->dict);
    return 0;
}

void dealloc(PyObject* self) noexcept {
    MemoObject* m = M(self);
    PyObject_GC_UnTrack(self);
    // Each wrapper holds the callable it decorates, which may be a wrapper in
    // turn: a long chain is destroyed a level at a time, not by C recursion.
    Py_TRASHCAN_BEGIN(self, dealloc)
    if (m->weakreflist) PyObject_ClearWeakRefs(self);
    clear(self);
    Py_CLEAR(m->maxsize);
    Py_CLEAR(m->typed_obj);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

PyMethodDef wrapper_methods[] = {
    {"cache_info", cache_info, METH_NOARGS, "cache_info($self, /)\n--\n\nReport cache statistics"},
    {"cache_clear", cache_clear, METH_NOARGS, "cache_clear($self, /)\n--\n\nClear the cache and cache statistics"},
    {"cache_parameters", cache_parameters, METH_NOARGS,
     "cache_parameters($self, /)\n--\n\nThe maxsize and typed given to lru_cache"},
    {"__reduce__", reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickles the wrapper as a reference to it by its qualified name."},
    {"__copy__", copy_self, METH_VARARGS, "__copy__($self, /)\n--\n\nThe wrapper itself, as for functions."},
    {"__deepcopy__", copy_self, METH_VARARGS,
     "__deepcopy__($self, memo, /)\n--\n\nThe wrapper itself, as for functions."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wrapper_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"cache", get_cache, nullptr, "The LRUCache holding the results (None when maxsize is None or 0).", nullptr},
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
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = "A function memoised by lru_cache.",
    .tp_traverse = traverse,
    .tp_clear = clear,
    .tp_weaklistoffset = offsetof(MemoObject, weakreflist),
    .tp_methods = wrapper_methods,
    .tp_getset = wrapper_getset,
    .tp_descr_get = descr_get,
    .tp_dictoffset = offsetof(MemoObject, dict),
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

PyMethodDef module_functions[] = {
    {"lru_cache", qk::as_method(lru_cache), METH_FASTCALL | METH_KEYWORDS,
     "lru_cache(maxsize=128, typed=False, *, thread_safe=False)\n--\n\n"
     "Least-recently-used cache decorator, as functools.lru_cache, keeping its\n"
     "results in a quartz_kit LRUCache (available as the wrapper's `cache`).\n"
     "With thread_safe=True that cache takes its lock for each operation."},
    {nullptr, nullptr, 0, nullptr},
};

int setup_types(PyObject* module) noexcept { return qk::ready_type(module, &MemoType, nullptr); }

int body(PyObject* module) noexcept {
    if (qkc::import_recency_map(&lru) < 0) return -1;
    Ref functools = Ref::steal(PyImport_ImportModule("functools"));
    if (!functools) return -1;
    cache_info_type = PyObject_GetAttrString(functools.get(), "_CacheInfo");
    update_wrapper = PyObject_GetAttrString(functools.get(), "update_wrapper");
    kwd_mark = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    default_maxsize = PyLong_FromLong(128);
    if (!cache_info_type || !update_wrapper || !kwd_mark || !default_maxsize) return -1;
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
