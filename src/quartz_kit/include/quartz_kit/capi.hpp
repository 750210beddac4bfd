// quartz_kit native interface: a header-only helper for other extensions.
//
//   #include <quartz_kit/capi.hpp>
//
//   static quartz_kit::capi::RecencyMapModule lru;   // once, in the module's exec step:
//   if (quartz_kit::capi::import_recency_map(&lru) < 0) return -1;
//   ...
//   auto* cache = quartz_kit::capi::as<quartz_kit::LRUCache>(obj);  // after a type check
//   PyObject* v = quartz_kit::capi::vtable(cache)->get(cache, key, nullptr);
//
// Each import_<module> function imports one module of the package, checks
// every capsule's signature and every type's table, and fills its record,
// <Module>Module, with the type objects (new references, kept for the life
// of the process), method tables and exported items. On any mismatch it returns -1 with an ImportError
// naming what did not match, having given back the type references it took;
// the record is then not to be used.
//
// Stable interface, like the declarations it includes.
#pragma once

#include "expiring_map.hpp"
#include "frozen.hpp"
#include "plain_fifo.hpp"
#include "recency_map.hpp"
#include "scanner.hpp"
#include "text_scanner.hpp"

#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace quartz_kit::capi {

// ---------------------------------------------------------------------------
// Instance access (the caller has checked the object's type)
// ---------------------------------------------------------------------------

template <class T>
inline T* as(PyObject* obj) noexcept {
    return reinterpret_cast<T*>(obj);
}

inline const FrozenDictHead* head(FrozenDict* o) noexcept { return reinterpret_cast<const FrozenDictHead*>(o); }
inline const LRUCacheHead* head(LRUCache* o) noexcept { return reinterpret_cast<const LRUCacheHead*>(o); }
inline const TTLCacheHead* head(TTLCache* o) noexcept { return reinterpret_cast<const TTLCacheHead*>(o); }
inline const StringCursorHead* head(StringCursor* o) noexcept { return reinterpret_cast<const StringCursorHead*>(o); }
inline const SimpooQueueHead* head(SimpooQueue* o) noexcept { return reinterpret_cast<const SimpooQueueHead*>(o); }
// A TextScanner is a StringCursor: its record starts with the cursor's.
inline const StringCursorHead* head(TextScanner* o) noexcept { return reinterpret_cast<const StringCursorHead*>(o); }
inline StringCursor* as_cursor(TextScanner* o) noexcept { return reinterpret_cast<StringCursor*>(o); }

// The instance's own table (a subclass's, where a native subtype replaced it).
template <class T>
inline auto vtable(T* o) noexcept {
    return head(o)->vtab;
}

// A TextScanner's table extends the cursor's, whose place it takes in the head.
inline const TextScannerVTable* vtable(TextScanner* o) noexcept {
    return reinterpret_cast<const TextScannerVTable*>(head(o)->vtab);
}

// The native key of a key object for the underscore slots of LRUCache's
// table: false with the hashing error set.
inline bool key_of(PyObject* key_obj, native_long* out) noexcept {
    Py_hash_t h = PyObject_Hash(key_obj);
    if (h == -1) return false;
    *out = narrow_hash(h);
    return true;
}

// ---------------------------------------------------------------------------
// Import records
// ---------------------------------------------------------------------------

struct FrozenModule {
    PyTypeObject* FrozenDict_Type;
    PyTypeObject* NullFrozenDict_Type;
    const FrozenDictVTable* FrozenDict_vtable;
    const NullFrozenDictVTable* NullFrozenDict_vtable;
    FreezeFunc freeze;
    CFreezeFunc c_freeze;
    IsPrimitiveFunc is_primitive;
};

struct RecencyMapModule {
    PyTypeObject* LRUCache_Type;
    const LRUCacheVTable* LRUCache_vtable;
    PyObject* const* MISSING;  // read *MISSING at each use: the module sets the sentinel once, at import
};

struct ExpiringMapModule {
    PyTypeObject* TTLCache_Type;
    const TTLCacheVTable* TTLCache_vtable;  // starts with LRUCache's slots (see expiring_map.hpp)
};

struct TextScannerModule {
    PyTypeObject* StringCursor_Type;
    const StringCursorVTable* StringCursor_vtable;
};

struct ScannerModule {
    PyTypeObject* TextScanner_Type;  // a subtype of StringCursor
    const TextScannerVTable* TextScanner_vtable;
};

struct PlainFifoModule {
    PyTypeObject* SimpooQueue_Type;
    const SimpooQueueVTable* SimpooQueue_vtable;
    const Py_ssize_t* PY_FOUR;
    const std::size_t* MAX_CAPACITY;
};

namespace detail {

// Owns one reference for the length of an import.
struct Held {
    PyObject* p;
    explicit Held(PyObject* obj) noexcept : p(obj) {}
    ~Held() { Py_XDECREF(p); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// dict[name] as a new reference: null with no exception when absent, null
// with the exception set when the lookup itself failed (a key's __eq__).
inline PyObject* dict_item(PyObject* dict, const char* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* item = nullptr;
    PyDict_GetItemStringRef(dict, name, &item);
    return item;
#else
    Held key(PyUnicode_FromString(name));
    if (!key.p) return nullptr;
    PyObject* item = PyDict_GetItemWithError(dict, key.p);
    Py_XINCREF(item);
    return item;
#endif
}

// Who reads the errors of an import. Another extension (the default) gets
// an ImportError naming what did not match. The package's own modules,
// which import one another's capsules and types with this same code while
// they initialise, report the interpreter's errors instead: the
// AttributeError of a missing __pyx_capi__ or type, TypeError for a wrong
// signature or a non-type, ValueError for a type smaller than expected (a
// larger one warns), KeyError and RuntimeError for a missing or empty
// method-table capsule.
enum class Reporting { extension, package };

// The pointer of capsule `name` of module.__pyx_capi__, whose signature must
// be `signature`; null with an exception otherwise. The attribute is looked
// up anew on every call.
inline void* capsule_pointer(PyObject* module, const char* module_name, const char* name, const char* kind,
                             const char* signature, Reporting reporting = Reporting::extension) noexcept {
    const bool extension = reporting == Reporting::extension;
    Held capi(PyObject_GetAttrString(module, "__pyx_capi__"));
    if (!capi.p && !extension) return nullptr;
    if (!capi.p || (extension && !PyDict_Check(capi.p))) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "%.200s has no __pyx_capi__ dict", module_name);
        return nullptr;
    }
    PyObject* found;
    if (PyDict_Check(capi.p)) {
        found = dict_item(capi.p, name);
    } else {
        found = PyMapping_GetItemString(capi.p, name);
        if (!found && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    }
    Held held(found);
    PyObject* capsule = held.p;
    if (!capsule) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name, kind, name);
        return nullptr;
    }
    const bool is_capsule = PyCapsule_CheckExact(capsule);
    const char* got = is_capsule ? PyCapsule_GetName(capsule) : nullptr;
    if (!got || std::strcmp(got, signature) != 0) {
        const char* shown = got ? got : !extension ? "" : is_capsule ? "(no name)" : "(not a capsule)";
        PyErr_Clear();
        PyErr_Format(extension ? PyExc_ImportError : PyExc_TypeError,
                     "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind, module_name, name,
                     signature, shown);
        return nullptr;
    }
    void* pointer = PyCapsule_GetPointer(capsule, signature);
    if (!pointer && extension) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "C %.8s %.200s.%.200s is a null capsule", kind, module_name, name);
    }
    return pointer;
}

// The type `name` of the module as a new reference, or null with an
// exception. For another extension its instance record must be at least
// `size` bytes large. For the package's own modules `size` is the size the
// importer was compiled with, checked as the type's basic size plus its item
// size (an item size below the alignment counts as the alignment).
inline PyTypeObject* imported_type(PyObject* module, const char* module_name, const char* name, Py_ssize_t size,
                                   Reporting reporting = Reporting::extension) noexcept {
    Held obj(PyObject_GetAttrString(module, name));
    if (reporting == Reporting::extension) {
        if (!obj.p || !PyType_Check(obj.p)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "%.200s.%.200s is missing or not a type", module_name, name);
            return nullptr;
        }
        auto* type = reinterpret_cast<PyTypeObject*>(obj.p);
        if (type->tp_basicsize < size) {
            PyErr_Format(PyExc_ImportError,
                         "%.200s.%.200s instances are %zd bytes, smaller than the %zd bytes this extension reads",
                         module_name, name, type->tp_basicsize, size);
            return nullptr;
        }
    } else {
        if (!obj.p) return nullptr;
        if (!PyType_Check(obj.p)) {
            PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
            return nullptr;
        }
        auto* type = reinterpret_cast<PyTypeObject*>(obj.p);
        Py_ssize_t basicsize = type->tp_basicsize;
        Py_ssize_t found = basicsize;
        if (type->tp_itemsize) {
            Py_ssize_t alignment = size % 8 ? size % 8 : 8;
            found += type->tp_itemsize < alignment ? alignment : type->tp_itemsize;
        }
        const char* fmt =
            "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd "
            "from PyObject";
        if (found < size) {
            PyErr_Format(PyExc_ValueError, fmt, module_name, name, size, found);
            return nullptr;
        }
        if (basicsize > size && PyErr_WarnFormat(PyExc_RuntimeWarning, 0, fmt, module_name, name, size, basicsize) < 0)
            return nullptr;
    }
    Py_INCREF(obj.p);
    return reinterpret_cast<PyTypeObject*>(obj.p);
}

// The method table published in the type's own dict (not by attribute
// lookup: a subclass without a table of its own must not pass with its
// base's); null with an exception.
inline const void* own_vtable(PyTypeObject* type, const char* module_name, const char* name,
                              Reporting reporting = Reporting::extension) noexcept {
    Held dict(PyType_GetDict(type));
    Held capsule(dict.p ? dict_item(dict.p, "__pyx_vtable__") : nullptr);
    if (!capsule.p && PyErr_Occurred()) return nullptr;
    const void* table =
        capsule.p && PyCapsule_IsValid(capsule.p, nullptr) ? PyCapsule_GetPointer(capsule.p, nullptr) : nullptr;
    if (table) return table;
    PyErr_Clear();
    if (reporting == Reporting::extension) {
        PyErr_Format(PyExc_ImportError, "%.200s.%.200s has no valid __pyx_vtable__", module_name, name);
    } else if (!capsule.p) {
        Held key(PyUnicode_FromString("__pyx_vtable__"));
        if (key.p) PyErr_SetObject(PyExc_KeyError, key.p);
    } else {
        PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
    }
    return nullptr;
}

// The type `name` of the module (a new reference) and its method table, with
// an instance record at least `head_size` bytes large; null with ImportError.
inline PyTypeObject* type_and_table(PyObject* module, const char* module_name, const char* name, std::size_t head_size,
                                    const void** vtable) noexcept {
    PyTypeObject* type = imported_type(module, module_name, name, static_cast<Py_ssize_t>(head_size));
    if (!type) return nullptr;
    *vtable = own_vtable(type, module_name, name);
    if (!*vtable) {
        Py_DECREF(type);
        return nullptr;
    }
    return type;
}

// The package's native long must be as wide as the one this extension was
// compiled with, or every native key and frozen hash would be misread.
inline int check_native_long() noexcept {
    Held common(PyImport_ImportModule("quartz_kit.common"));
    if (!common.p) return -1;
    Held bits(PyObject_GetAttrString(common.p, "_native_long_bits"));
    long width = bits.p ? PyLong_AsLong(bits.p) : -1;
    if (width == -1) PyErr_Clear();
    if (width != NATIVE_LONG_BITS) {
        PyErr_Format(PyExc_ImportError,
                     "quartz_kit uses a %ld-bit native long, but this extension was compiled for %d bits "
                     "(define QUARTZ_KIT_NATIVE_LONG32 exactly when the package was built with QK_NATIVE_LONG32)",
                     width, NATIVE_LONG_BITS);
        return -1;
    }
    return 0;
}

inline PyObject* import_checked(const char* module_name) noexcept {
    if (check_native_long() < 0) return nullptr;
    return PyImport_ImportModule(module_name);
}

template <class T>
inline T capsule_as(PyObject* module, const char* module_name, const char* name, const char* kind,
                    const char* signature, bool* ok) noexcept {
    void* p = *ok ? capsule_pointer(module, module_name, name, kind, signature) : nullptr;
    if (!p) {
        *ok = false;
        return nullptr;
    }
    if constexpr (std::is_function_v<std::remove_pointer_t<T>>)
        return reinterpret_cast<T>(reinterpret_cast<void (*)()>(p));
    else
        return static_cast<T>(p);
}

// The failure of an import that has already taken type references: they go
// back, so that a failed import (a caller may retry it) keeps nothing alive.
inline int fail_releasing(std::initializer_list<PyTypeObject**> types) noexcept {
    for (PyTypeObject** type : types) {
        PyObject* held = reinterpret_cast<PyObject*>(*type);
        *type = nullptr;
        Py_XDECREF(held);
    }
    return -1;
}

// Binds the 24 constants of quartz_kit.common, in the order of COMMON_SLOTS;
// another extension first checks that the package's native long is as wide
// as its own.
inline int bind_common(CommonConstants* out, Reporting reporting) noexcept {
    const char* name = "quartz_kit.common";
    Held module(reporting == Reporting::extension ? import_checked(name) : PyImport_ImportModule(name));
    if (!module.p) return -1;
    for (const CommonSlot& slot : COMMON_SLOTS) {
        const void* p = capsule_pointer(module.p, name, slot.name, "variable", slot.signature, reporting);
        if (!p) return -1;
        *reinterpret_cast<const void**>(reinterpret_cast<char*>(out) + slot.offset) = p;
    }
    return 0;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Imports (call once, from the importing module's initialisation)
// ---------------------------------------------------------------------------

// The 24 constants of quartz_kit.common (read them through the pointers).
inline int import_common(CommonConstants* out) noexcept {
    return detail::bind_common(out, detail::Reporting::extension);
}

inline int import_frozen(FrozenModule* out) noexcept {
    const char* name = "quartz_kit.frozen";
    detail::Held module(detail::import_checked(name));
    if (!module.p) return -1;
    const void* fd_table = nullptr;
    const void* null_table = nullptr;
    out->FrozenDict_Type = detail::type_and_table(module.p, name, "FrozenDict", sizeof(FrozenDictHead), &fd_table);
    if (!out->FrozenDict_Type) return -1;
    out->NullFrozenDict_Type =
        detail::type_and_table(module.p, name, "NullFrozenDict", sizeof(FrozenDictHead), &null_table);
    if (!out->NullFrozenDict_Type) return detail::fail_releasing({&out->FrozenDict_Type});
    out->FrozenDict_vtable = static_cast<const FrozenDictVTable*>(fd_table);
    out->NullFrozenDict_vtable = static_cast<const NullFrozenDictVTable*>(null_table);
    bool ok = true;
    out->freeze = detail::capsule_as<FreezeFunc>(module.p, name, "freeze", "function", SIG_FREEZE, &ok);
    out->c_freeze = detail::capsule_as<CFreezeFunc>(module.p, name, "c_freeze", "function", SIG_C_FREEZE, &ok);
    out->is_primitive =
        detail::capsule_as<IsPrimitiveFunc>(module.p, name, "is_primitive", "function", SIG_IS_PRIMITIVE, &ok);
    return ok ? 0 : detail::fail_releasing({&out->FrozenDict_Type, &out->NullFrozenDict_Type});
}

inline int import_recency_map(RecencyMapModule* out) noexcept {
    const char* name = "quartz_kit.recency_map";
    detail::Held module(detail::import_checked(name));
    if (!module.p) return -1;
    const void* table = nullptr;
    out->LRUCache_Type = detail::type_and_table(module.p, name, "LRUCache", sizeof(LRUCacheHead), &table);
    if (!out->LRUCache_Type) return -1;
    out->LRUCache_vtable = static_cast<const LRUCacheVTable*>(table);
    bool ok = true;
    out->MISSING = detail::capsule_as<PyObject* const*>(module.p, name, "MISSING", "variable", SIG_MISSING, &ok);
    return ok ? 0 : detail::fail_releasing({&out->LRUCache_Type});
}

inline int import_expiring_map(ExpiringMapModule* out) noexcept {
    const char* name = "quartz_kit.expiring_map";
    detail::Held module(detail::import_checked(name));
    if (!module.p) return -1;
    const void* table = nullptr;
    out->TTLCache_Type = detail::type_and_table(module.p, name, "TTLCache", sizeof(TTLCacheHead), &table);
    if (!out->TTLCache_Type) return -1;
    out->TTLCache_vtable = static_cast<const TTLCacheVTable*>(table);
    return 0;
}

inline int import_text_scanner(TextScannerModule* out) noexcept {
    const char* name = "quartz_kit.text_scanner";
    detail::Held module(detail::import_checked(name));
    if (!module.p) return -1;
    const void* table = nullptr;
    out->StringCursor_Type = detail::type_and_table(module.p, name, "StringCursor", sizeof(StringCursorHead), &table);
    if (!out->StringCursor_Type) return -1;
    out->StringCursor_vtable = static_cast<const StringCursorVTable*>(table);
    return 0;
}

// quartz_kit.scanner (it imports quartz_kit.text_scanner, StringCursor's module).
inline int import_scanner(ScannerModule* out) noexcept {
    const char* name = "quartz_kit.scanner";
    detail::Held module(detail::import_checked(name));
    if (!module.p) return -1;
    const void* table = nullptr;
    out->TextScanner_Type = detail::type_and_table(module.p, name, "TextScanner", sizeof(StringCursorHead), &table);
    if (!out->TextScanner_Type) return -1;
    out->TextScanner_vtable = static_cast<const TextScannerVTable*>(table);
    return 0;
}

inline int import_plain_fifo(PlainFifoModule* out) noexcept {
    const char* name = "quartz_kit.plain_fifo";
    detail::Held module(detail::import_checked(name));
    if (!module.p) return -1;
    const void* table = nullptr;
    out->SimpooQueue_Type = detail::type_and_table(module.p, name, "SimpooQueue", sizeof(SimpooQueueHead), &table);
    if (!out->SimpooQueue_Type) return -1;
    out->SimpooQueue_vtable = static_cast<const SimpooQueueVTable*>(table);
    bool ok = true;
    out->PY_FOUR = detail::capsule_as<const Py_ssize_t*>(module.p, name, "PY_FOUR", "variable", SIG_SSIZE_CONST, &ok);
    out->MAX_CAPACITY =
        detail::capsule_as<const std::size_t*>(module.p, name, "MAX_CAPACITY", "variable", SIG_SIZE_CONST, &ok);
    return ok ? 0 : detail::fail_releasing({&out->SimpooQueue_Type});
}

}  // namespace quartz_kit::capi
