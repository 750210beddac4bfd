// quartz_kit.utils: hashable base types shared by the package's modules.
#include "utils.hpp"

namespace {

using qk::BasicHashableObject;
using qk::HashableObject;
using qk::Ref;

// --- BasicHashable ---------------------------------------------------------

// Accepts and ignores the constructor's arguments: subtypes parse their own.
PyObject* basic_new(PyTypeObject* type, PyObject*, PyObject*) noexcept { return type->tp_alloc(type, 0); }

// Usable as the last step of a subtype's destruction: frees with the
// instance's own type, which a static base must not release.
void basic_dealloc(PyObject* self) noexcept { Py_TYPE(self)->tp_free(self); }

// Instances carry only the base record, and no hash, comparison or GC slots are set here.
// basic_new accepts any arguments, so subtypes can parse their own.
PyTypeObject BasicHashable_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.utils.BasicHashable",
    .tp_basicsize = sizeof(BasicHashableObject),
    .tp_itemsize = 0,
    .tp_dealloc = basic_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "BasicHashable(*args, **kwargs)\n--\n\nBase of the package's immutable, hashable types.",
    .tp_new = basic_new,
};

// --- HashableValues and CacheKey -------------------------------------------

inline HashableObject* as_hashable(PyObject* self) noexcept { return reinterpret_cast<HashableObject*>(self); }

// Hashes the values tuple once and keeps the result, so later calls return cached_hash without
// running any element's hash again. A failed hash returns -1 with the exception set and leaves
// hash_set at 0, so the next call retries instead of caching the error.
Py_hash_t hashable_get_hash(HashableObject* self) noexcept {
    if (self->hash_set) return self->cached_hash;
    Py_hash_t h = PyObject_Hash(self->values);
    if (h == -1) return -1;
    self->cached_hash = h;
    self->hash_set = 1;
    return h;
}

// One table shared by HashableValues and CacheKey. hashable_new stores it in every instance, and
// hashable_hash reaches get_hash only through it.
const qk::HashableVTable hashable_vtable = {hashable_get_hash};

// Only positional arguments are kept. The args tuple itself becomes values, held strongly, so
// CacheKey('a', 1).values is ('a', 1). A non-empty keyword dict raises before anything is
// allocated, while an empty one is accepted.
PyObject* hashable_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    if (kwds && PyDict_GET_SIZE(kwds) != 0) {
        qk::raise_no_keywords(type->tp_name);
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    HashableObject* h = as_hashable(self.get());
    h->vtab = &hashable_vtable;
    h->values = Py_NewRef(args);
    return self.release();
}

// Reports values to the cyclic collector, because a tuple of arbitrary objects can lead back to
// this instance.
int hashable_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(as_hashable(self)->values);
    return 0;
}

// Drops values and leaves it null. Hash, repr and the values getter then read the missing values
// as None.
int hashable_clear(PyObject* self) noexcept {
    Py_CLEAR(as_hashable(self)->values);
    return 0;
}

// Untracked first so the collector cannot visit the object while its values are being dropped and
// its memory freed.
void hashable_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    hashable_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// A cleared instance hashes like None. Any other instance goes through its table, so the cached
// path applies.
Py_hash_t hashable_hash(PyObject* self) noexcept {
    HashableObject* h = as_hashable(self);
    if (!h->values) return PyObject_Hash(Py_None);
    return h->vtab->get_hash(h);
}

PyObject* hashable_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    // Only == and != between instances of exactly the same type are answered. A CacheKey and a
    // HashableValues holding equal values, or a type and its subtype, get NotImplemented instead.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    PyObject* a = as_hashable(self)->values;
    PyObject* b = as_hashable(other)->values;
    // A cleared side equals only another cleared side: both null gives True for ==, and one null
    // gives False.
    if (!a || !b) return PyBool_FromLong((a == b) == (op == Py_EQ));
    return PyObject_RichCompare(a, b, op);
}

PyObject* hashable_repr(PyObject* self) noexcept {
    PyObject* values = as_hashable(self)->values;
    // Uses the name after the last dot of tp_name, so values (1, 2) show as HashableValues(1, 2).
    const char* dot = std::strrchr(Py_TYPE(self)->tp_name, '.');
    return PyUnicode_FromFormat("%s%R", dot ? dot + 1 : Py_TYPE(self)->tp_name, values ? values : Py_None);
}

// Returns a new reference on each call, or None once the instance has been cleared.
PyObject* hashable_values(PyObject* self, void*) noexcept {
    PyObject* values = as_hashable(self)->values;
    return Py_NewRef(values ? values : Py_None);
}

PyGetSetDef hashable_getset[] = {
    {"values", hashable_values, nullptr, "The wrapped values, as a tuple.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The header macro brings its own comma, which the formatter cannot see in a macro.
// clang-format off
#define QK_HASHABLE_TYPE(var, name, doc)                                                 \
    PyTypeObject var = {                                                                 \
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)                                     \
        .tp_name = "quartz_kit.utils." name,                                             \
        .tp_basicsize = sizeof(HashableObject),                                          \
        .tp_itemsize = 0,                                                                \
        .tp_dealloc = hashable_dealloc,                                                  \
        .tp_repr = hashable_repr,                                                        \
        .tp_hash = hashable_hash,                                                        \
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,       \
        .tp_doc = doc,                                                                   \
        .tp_traverse = hashable_traverse,                                                \
        .tp_clear = hashable_clear,                                                      \
        .tp_richcompare = hashable_richcompare,                                          \
        .tp_getset = hashable_getset,                                                    \
        .tp_new = hashable_new,                                                          \
    };
// clang-format on

QK_HASHABLE_TYPE(HashableValues_Type, "HashableValues",
                 "HashableValues(*values)\n--\n\nAn immutable, hashable tuple of values.")
QK_HASHABLE_TYPE(CacheKey_Type, "CacheKey", "CacheKey(*parts)\n--\n\nA hashable cache key made of its parts.")
#undef QK_HASHABLE_TYPE

int setup_types(PyObject* module) noexcept {
    // BasicHashable is readied without a method table, and the two value types get the shared one.
    // Each step stops the setup at its first failure.
    if (qk::ready_type(module, &BasicHashable_Type, nullptr) < 0) return -1;
    if (qk::ready_type(module, &HashableValues_Type, &hashable_vtable) < 0) return -1;
    return qk::ready_type(module, &CacheKey_Type, &hashable_vtable);
}

qk::ModuleRecord record;

const qk::ModuleSpec spec = {
    .short_name = "utils",
    .qualname = "quartz_kit.utils",
    .init_name = "init quartz_kit.utils",
    .record = &record,
    .setup_types = setup_types,
};

}  // namespace

QK_DEFINE_MODULE(utils, spec)
