// quartz_kit.plain_fifo: the SimpooQueue type, a FIFO queue over the storage
// of plain_fifo_storage.hpp (its native method table, Python methods and
// slots), and the module set-up.
#include "plain_fifo_storage.hpp"

namespace {

using qk::Ref;
using qk::fifo::failed;
using qk::fifo::PeekOptArgs;
using qk::fifo::SimpooQueueObject;
using qk::fifo::SimpooQueueVTable;

qk::ModuleRecord record;
// builtins.type, imported at initialisation for the size check of the type
// import (an interpreter whose type objects differ from the build's fails or
// warns there); nothing reads it afterwards.
PyTypeObject* builtin_type = nullptr;
size_t default_capacity = 0;  // set by the module body

// Interned attribute names (process lifetime).
struct {
    PyObject* put;
    PyObject* enqueue;
    PyObject* get;
    PyObject* dequeue;
    PyObject* peek;
    PyObject* extend;
    PyObject* not_empty;
    PyObject* size;
} names;

int build_constants() noexcept {
    const struct {
        PyObject** slot;
        const char* text;
    } table[] = {
        {&names.put, "put"},
        {&names.enqueue, "enqueue"},
        {&names.get, "get"},
        {&names.dequeue, "dequeue"},
        {&names.peek, "peek"},
        {&names.extend, "extend"},
        {&names.not_empty, "not_empty"},
        {&names.size, "size"},
    };
    for (const auto& entry : table)
        if (!(*entry.slot = qk::intern(entry.text))) return -1;
    return 0;
}

inline SimpooQueueObject* as_queue(PyObject* self) noexcept { return reinterpret_cast<SimpooQueueObject*>(self); }
inline PyObject* as_object(SimpooQueueObject* self) noexcept { return reinterpret_cast<PyObject*>(self); }

// --- Native method table: slots 0 to 5 ------------------------------------

QK_ALWAYS_INLINE Py_ssize_t push_item(SimpooQueueObject* self, PyObject* item) noexcept {
    if (failed(qk::fifo::append_to_storage(&self->storage, item))) [[unlikely]]
        return qk::fail_status("quartz_kit.plain_fifo.SimpooQueue._push");
    return qk::shared::func_success();
}

Py_ssize_t queue_push(SimpooQueueObject* self, PyObject* item) noexcept { return push_item(self, item); }

QK_COLD PyObject* refuse_empty_pop() noexcept {
    PyErr_SetString(PyExc_IndexError, "pop from empty SimpooQueue");
    return qk::fail("quartz_kit.plain_fifo.SimpooQueue._pop");
}

QK_ALWAYS_INLINE PyObject* pop_item(SimpooQueueObject* self) noexcept {
    PyObject* item = qk::fifo::pop_from_storage(&self->storage);
    if (!item) [[unlikely]]
        return refuse_empty_pop();
    return item;
}

PyObject* queue_pop(SimpooQueueObject* self) noexcept { return pop_item(self); }

// Lists and tuples are added in place. Any other iterable is first taken
// whole into a list, so that its iteration (Python code) has finished before
// the storage changes and a failure part-way adds nothing; the queue itself
// contributes a snapshot, so it never feeds on its own growth.
Py_ssize_t queue_extend_items(SimpooQueueObject* self, PyObject* iterable) noexcept {
    qk::fifo::QueueStorage* s = &self->storage;
    Py_ssize_t status;
    if (PyList_Check(iterable)) {
        status = qk::fifo::extend_storage_list(s, iterable);
    } else if (PyTuple_Check(iterable)) {
        status = qk::fifo::extend_storage_tuple(s, iterable);
    } else {
        Ref items = Ref::steal(iterable == as_object(self) ? qk::fifo::storage_snapshot(s) : PySequence_List(iterable));
        if (!items) return qk::fail_status("quartz_kit.plain_fifo.SimpooQueue._extend");
        status = qk::fifo::extend_storage_list(s, items.get());
    }
    if (failed(status)) return qk::fail_status("quartz_kit.plain_fifo.SimpooQueue._extend");
    return status;
}

// The item at one end (a new reference), or IndexError for an empty queue.
QK_ALWAYS_INLINE PyObject* peeked(PyObject* item, const char* where) noexcept {
    if (!item) {
        PyErr_SetString(PyExc_IndexError, "peek from empty SimpooQueue");
        return qk::fail(where);
    }
    return item;
}

PyObject* queue_peek_tail(SimpooQueueObject* self) noexcept {
    return peeked(qk::fifo::storage_back(&self->storage), "quartz_kit.plain_fifo.SimpooQueue._peek_tail");
}

PyObject* queue_peek_head(SimpooQueueObject* self) noexcept {
    return peeked(qk::fifo::storage_front(&self->storage), "quartz_kit.plain_fifo.SimpooQueue._peek_head");
}

PyObject* queue_get_iter(SimpooQueueObject* self) noexcept {
    Ref snapshot = Ref::steal(qk::fifo::storage_snapshot(&self->storage));
    PyObject* it = snapshot ? PyObject_GetIter(snapshot.get()) : nullptr;
    if (!it) return qk::fail("quartz_kit.plain_fifo.SimpooQueue._get_iter");
    return it;
}

// --- Slots 6 to 11: overridable methods -----------------------------------

PyObject* py_put(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;
PyObject* py_enqueue(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;
PyObject* py_get(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;
PyObject* py_dequeue(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;
PyObject* py_peek(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;
PyObject* py_extend(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;

// put and enqueue share their body; only their names differ.
inline PyObject* push_method(SimpooQueueObject* self, PyObject* item, int skip_dispatch, PyObject* name, void* native,
                             const char* where) noexcept {
    PyObject* result;
    if (int found = qk::dispatch(as_object(self), skip_dispatch, name, native, &item, 1, &result)) [[unlikely]]
        return found > 0 ? result : qk::fail(where);
    // The table is consulted so that a native subtype's _push is honoured; the
    // type's own one is run inline.
    const Py_ssize_t status = self->vtab->_push == queue_push ? push_item(self, item) : self->vtab->_push(self, item);
    if (failed(status)) [[unlikely]]
        return qk::fail(where);
    Py_RETURN_NONE;
}

PyObject* queue_put(SimpooQueueObject* self, PyObject* item, int skip_dispatch) noexcept {
    return push_method(self, item, skip_dispatch, names.put, qk::native_address(py_put),
                       "quartz_kit.plain_fifo.SimpooQueue.put");
}

PyObject* queue_enqueue(SimpooQueueObject* self, PyObject* item, int skip_dispatch) noexcept {
    return push_method(self, item, skip_dispatch, names.enqueue, qk::native_address(py_enqueue),
                       "quartz_kit.plain_fifo.SimpooQueue.enqueue");
}

inline PyObject* pop_method(SimpooQueueObject* self, int skip_dispatch, PyObject* name, void* native,
                            const char* where) noexcept {
    PyObject* result;
    if (int found = qk::dispatch(as_object(self), skip_dispatch, name, native, nullptr, 0, &result)) [[unlikely]]
        return found > 0 ? result : qk::fail(where);
    PyObject* item = self->vtab->_pop == queue_pop ? pop_item(self) : self->vtab->_pop(self);
    if (!item) [[unlikely]]
        return qk::fail(where);
    return item;
}

PyObject* queue_get(SimpooQueueObject* self, int skip_dispatch) noexcept {
    return pop_method(self, skip_dispatch, names.get, qk::native_address(py_get),
                      "quartz_kit.plain_fifo.SimpooQueue.get");
}

PyObject* queue_dequeue(SimpooQueueObject* self, int skip_dispatch) noexcept {
    return pop_method(self, skip_dispatch, names.dequeue, qk::native_address(py_dequeue),
                      "quartz_kit.plain_fifo.SimpooQueue.dequeue");
}

PyObject* queue_peek(SimpooQueueObject* self, int skip_dispatch, const PeekOptArgs* optional_args) noexcept {
    constexpr const char* where = "quartz_kit.plain_fifo.SimpooQueue.peek";
    const bool given = optional_args && optional_args->count > 0;
    PyObject* result;
    PyObject* args[1] = {given ? optional_args->value : nullptr};
    if (int found = qk::dispatch(as_object(self), skip_dispatch, names.peek, qk::native_address(py_peek), args,
                                 given ? 1 : 0, &result))
        return found > 0 ? result : qk::fail(where);
    PyObject* left = qk::opt_or<PyObject*>(optional_args, Py_True);
    int head;
    if (left == Py_True) {
        head = 1;
    } else if (left == Py_False || left == Py_None) {
        head = 0;
    } else {
        // May run Python code; the storage is only read afterwards.
        head = PyObject_IsTrue(left);
        if (head < 0) return qk::fail(where);
    }
    PyObject* item = head ? self->vtab->_peek_head(self) : self->vtab->_peek_tail(self);
    if (!item) return qk::fail(where);
    return item;
}

PyObject* queue_extend(SimpooQueueObject* self, PyObject* iterable, int skip_dispatch) noexcept {
    constexpr const char* where = "quartz_kit.plain_fifo.SimpooQueue.extend";
    PyObject* result;
    if (int found = qk::dispatch(as_object(self), skip_dispatch, names.extend, qk::native_address(py_extend), &iterable,
                                 1, &result))
        return found > 0 ? result : qk::fail(where);
    if (failed(self->vtab->_extend(self, iterable))) return qk::fail(where);
    Py_RETURN_NONE;
}

const SimpooQueueVTable queue_vtable = {
    ._push = queue_push,
    ._pop = queue_pop,
    ._extend = queue_extend_items,
    ._peek_tail = queue_peek_tail,
    ._peek_head = queue_peek_head,
    ._get_iter = queue_get_iter,
    .put = queue_put,
    .enqueue = queue_enqueue,
    .get = queue_get,
    .dequeue = queue_dequeue,
    .peek = queue_peek,
    .extend = queue_extend,
};

// --- Python-facing methods --------------------------------------------------
//
// They run the table's slots with skip_dispatch set. The common positional
// call is recognised before any keyword parsing.

// Parses the rarer forms of a call (keywords, wrong counts) for a method of
// at most one argument; out of line to keep the positional path small.
template <size_t N>
QK_NOINLINE bool parse_slow(qk::Signature<N>& sig, const char* where, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, PyObject* (&out)[N]) noexcept {
    if (sig.parse(args, nargs, kwnames, out)) return true;
    return qk::fail_as(false, where);
}

qk::Signature<1> put_sig{"put", {"item"}, 1, 1};
qk::Signature<1> enqueue_sig{"enqueue", {"item"}, 1, 1};
qk::Signature<1> peek_sig{"peek", {"left"}, 1, 0};
qk::Signature<1> extend_sig{"extend", {"iterable"}, 1, 1};

// put, enqueue and extend: one argument, run through `method`.
template <qk::Signature<1>& sig, PyObject* (*method)(SimpooQueueObject*, PyObject*, int)>
inline PyObject* one_arg_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              const char* where) noexcept {
    if (nargs == 1 && !kwnames) [[likely]]
        return method(as_queue(self), args[0], 1);
    PyObject* a[1];
    if (!parse_slow(sig, where, args, nargs, kwnames, a)) return nullptr;
    return method(as_queue(self), a[0], 1);
}

PyObject* py_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return one_arg_call<put_sig, queue_put>(self, args, nargs, kwnames, "quartz_kit.plain_fifo.SimpooQueue.put");
}

PyObject* py_enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return one_arg_call<enqueue_sig, queue_enqueue>(self, args, nargs, kwnames,
                                                    "quartz_kit.plain_fifo.SimpooQueue.enqueue");
}

QK_COLD PyObject* refuse_args(const char* func, const char* where, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    qk::check_no_args(func, nargs, kwnames);
    return qk::fail(where);
}

PyObject* py_get(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) [[unlikely]]
        return refuse_args("get", "quartz_kit.plain_fifo.SimpooQueue.get", nargs, kwnames);
    return queue_get(as_queue(self), 1);
}

PyObject* py_dequeue(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) [[unlikely]]
        return refuse_args("dequeue", "quartz_kit.plain_fifo.SimpooQueue.dequeue", nargs, kwnames);
    return queue_dequeue(as_queue(self), 1);
}

PyObject* py_peek(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs == 0 && !kwnames) [[likely]]
        return queue_peek(as_queue(self), 1, nullptr);
    PyObject* a[1];
    if (!parse_slow(peek_sig, "quartz_kit.plain_fifo.SimpooQueue.peek", args, nargs, kwnames, a)) return nullptr;
    const PeekOptArgs optional_args = {a[0] ? 1 : 0, a[0]};
    return queue_peek(as_queue(self), 1, &optional_args);
}

PyObject* py_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return one_arg_call<extend_sig, queue_extend>(self, args, nargs, kwnames,
                                                  "quartz_kit.plain_fifo.SimpooQueue.extend");
}

// --- Iteration ---------------------------------------------------------------

PyObject* queue_iternext(PyObject* self) noexcept {
    SimpooQueueObject* q = as_queue(self);
    if (q->storage.head == qk::shared::size_not_set()) return nullptr;  // the end, without an exception
    PyObject* item = q->vtab->_pop(q);
    if (!item) return qk::fail("quartz_kit.plain_fifo.SimpooQueue.__next__");
    return item;
}

PyObject* py_next(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("__next__", nargs, kwnames)) return qk::fail("quartz_kit.plain_fifo.SimpooQueue.__next__");
    PyObject* item = queue_iternext(self);
    if (!item && !PyErr_Occurred()) {
        PyErr_SetNone(PyExc_StopIteration);
        return qk::fail("quartz_kit.plain_fifo.SimpooQueue.__next__");
    }
    return item;
}

// --- Truth, length and properties -------------------------------------------

extern PyTypeObject SimpooQueue_Type;  // defined below

// bool(q) and len(q) go through the `not_empty` and `size` attributes so that
// a subclass can redefine them; on the type itself those are the properties
// below (the type's dict cannot change), so the storage answers directly.
int queue_bool(PyObject* self) noexcept {
    if (Py_IS_TYPE(self, &SimpooQueue_Type)) [[likely]]
        return as_queue(self)->storage.size != 0;
    constexpr const char* where = "quartz_kit.plain_fifo.SimpooQueue.__bool__";
    Ref value = Ref::steal(PyObject_GetAttr(self, names.not_empty));
    if (!value) return qk::fail_as(-1, where);
    int truth = qk::to_int(value.get());
    if (truth == -1 && PyErr_Occurred()) return qk::fail_as(-1, where);
    return truth != 0;
}

Py_ssize_t queue_length(PyObject* self) noexcept {
    if (Py_IS_TYPE(self, &SimpooQueue_Type)) [[likely]]
        return static_cast<Py_ssize_t>(as_queue(self)->storage.size);
    constexpr const char* where = "quartz_kit.plain_fifo.SimpooQueue.__len__";
    Ref value = Ref::steal(PyObject_GetAttr(self, names.size));
    if (!value) return qk::fail_as(-1, where);
    Py_ssize_t length = qk::to_ssize_t(value.get());
    if (length == -1 && PyErr_Occurred()) return qk::fail_as(-1, where);
    if (length < 0) {
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
        return qk::fail_as(-1, where);
    }
    return length;
}

// `x in q` looks without taking (the interpreter's fallback would iterate,
// and iteration drains the queue).
int queue_contains(PyObject* self, PyObject* value) noexcept {
    const int found = qk::fifo::storage_contains(&as_queue(self)->storage, value);
    if (found < 0) return qk::fail_as(-1, "quartz_kit.plain_fifo.SimpooQueue.__contains__");
    return found;
}

// --- Representation ------------------------------------------------------------

// At most this many items are shown, the front ones, as deque shows its items.
constexpr size_t REPR_ITEMS = 8;

// The joined reprs of `count` items (references stolen).
PyObject* joined_reprs(PyObject* const* items, size_t count) noexcept {
    Ref reprs = Ref::steal(PyList_New(0));
    bool ok = static_cast<bool>(reprs);
    for (size_t k = 0; k < count; ++k) {
        Ref item = Ref::steal(items[k]);
        if (ok) {
            Ref r = Ref::steal(PyObject_Repr(item.get()));
            ok = r && PyList_Append(reprs.get(), r.get()) == 0;
        }
    }
    if (!ok) return nullptr;
    Ref separator = Ref::steal(PyUnicode_FromString(", "));
    return separator ? PyUnicode_Join(separator.get(), reprs.get()) : nullptr;
}

// "SimpooQueue([1, 2, 3])", or with more than REPR_ITEMS items
// "SimpooQueue([1, ..., 8, ...], size=1000)". The shown items are taken (new
// references) and the size read before any item's __repr__ runs, so a repr
// that changes the queue changes nothing shown; a queue inside itself shows
// as "[...]".
PyObject* queue_repr(PyObject* self) noexcept {
    constexpr const char* where = "quartz_kit.plain_fifo.SimpooQueue.__repr__";
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return qk::fail(where);
    const int busy = Py_ReprEnter(self);
    if (busy != 0) return busy < 0 ? qk::fail(where) : PyUnicode_FromFormat("%U([...])", name.get());
    const qk::fifo::QueueStorage* s = &as_queue(self)->storage;
    const size_t size = s->size;
    PyObject* items[REPR_ITEMS];
    size_t count = 0;
    for (size_t i = s->head; count < REPR_ITEMS && i != qk::shared::size_not_set(); ++count) {
        items[count] = Py_NewRef(s->nodes[i].item);
        const qk::fifo::QueueNode* next = s->nodes[i].next;
        i = next ? static_cast<size_t>(next - s->nodes) : qk::shared::size_not_set();
    }
    Ref shown = Ref::steal(joined_reprs(items, count));
    Py_ReprLeave(self);
    if (!shown) return qk::fail(where);
    PyObject* r = count < size ? PyUnicode_FromFormat("%U([%U, ...], size=%zu)", name.get(), shown.get(), size)
                               : PyUnicode_FromFormat("%U([%U])", name.get(), shown.get());
    if (!r) return qk::fail(where);
    return r;
}

PyObject* get_empty(PyObject* self, void*) noexcept { return PyBool_FromLong(as_queue(self)->storage.size == 0); }

PyObject* get_not_empty(PyObject* self, void*) noexcept { return PyBool_FromLong(as_queue(self)->storage.size != 0); }

PyObject* get_size(PyObject* self, void*) noexcept {
    PyObject* size = PyLong_FromSize_t(as_queue(self)->storage.size);
    if (!size) return qk::fail("quartz_kit.plain_fifo.SimpooQueue.size.__get__");
    return size;
}

// --- Construction and destruction -------------------------------------------

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    constexpr const char* where = "quartz_kit.plain_fifo.SimpooQueue.__cinit__";
    // The capacity's __int__ runs before the queue exists: run later, it
    // could reach the queue through gc.get_objects() and add items to the
    // detached storage, which initialisation would then forget (leaked).
    static qk::Signature<2> sig{"__cinit__", {"data", "capacity"}, 2, 0};
    PyObject* a[2];
    if (!sig.parse_tuple(args, kwds, a)) return qk::fail(where);
    size_t capacity = default_capacity;
    if (a[1]) {
        capacity = qk::to_size_t(a[1]);
        if (capacity == static_cast<size_t>(-1) && PyErr_Occurred()) return qk::fail(where);
    }

    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return qk::fail(where);
    SimpooQueueObject* q = as_queue(self.get());
    q->vtab = &queue_vtable;
    qk::fifo::detach_storage(&q->storage);
    if (failed(qk::fifo::initialise_storage(&q->storage, capacity))) return qk::fail(where);
    if (a[0] && a[0] != Py_None && failed(q->vtab->_extend(q, a[0]))) return qk::fail(where);
    return self.release();
}

// --- Cyclic garbage collection ------------------------------------------------
//
// Queues take part in cyclic garbage collection, so that a work item which
// refers to the queue it waits in is collected with the queue.

int queue_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    return qk::fifo::traverse_storage(&as_queue(self)->storage, visit, arg);
}

// The storage is detached before any reference is given up, so finalisers
// run by the clear find an empty, usable queue.
int queue_clear(PyObject* self) noexcept {
    qk::fifo::release_storage(&as_queue(self)->storage);
    return 0;
}

void queue_dealloc(PyObject* self) noexcept {
    // A Python subclass's finaliser has already run (and may have resurrected
    // the object, in which case this is not reached).
    PyObject_GC_UnTrack(self);
    // Queues nested through their items (a chain of a million of them) are
    // destroyed one level at a time rather than by C recursion.
    Py_TRASHCAN_BEGIN(self, queue_dealloc) qk::dealloc_guarded(
        "quartz_kit.plain_fifo.SimpooQueue.__dealloc__", [&] { qk::fifo::release_storage(&as_queue(self)->storage); });
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// --- The type ---------------------------------------------------------------

constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with its text signature, which the interpreter serves
// as __text_signature__ and keeps out of __doc__.
PyMethodDef queue_methods[] = {
    {"put", qk::as_method(py_put), FAST, "put($self, item)\n--\n\nSimpooQueue.put(self, item)"},
    {"enqueue", qk::as_method(py_enqueue), FAST, "enqueue($self, item)\n--\n\nSimpooQueue.enqueue(self, item)"},
    {"get", qk::as_method(py_get), FAST, "get($self, /)\n--\n\nSimpooQueue.get(self)"},
    {"dequeue", qk::as_method(py_dequeue), FAST, "dequeue($self, /)\n--\n\nSimpooQueue.dequeue(self)"},
    {"extend", qk::as_method(py_extend), FAST, "extend($self, iterable)\n--\n\nSimpooQueue.extend(self, iterable)"},
    {"peek", qk::as_method(py_peek), FAST, "peek($self, left=True)\n--\n\nSimpooQueue.peek(self, left=True)"},
    // Replaces the generic slot wrapper: raises StopIteration itself.
    {"__next__", qk::as_method(py_next), FAST | METH_COEXIST, "__next__($self, /)\n--\n\nImplement next(self)."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "__class_getitem__($cls, item, /)\n--\n\nSee PEP 585."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef queue_getset[] = {
    {"empty", get_empty, nullptr, nullptr, nullptr},
    {"not_empty", get_not_empty, nullptr, nullptr, nullptr},
    {"size", get_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyNumberMethods queue_as_number = {
    .nb_bool = queue_bool,
};

PySequenceMethods queue_as_sequence = {
    .sq_length = queue_length,
    .sq_contains = queue_contains,
};

PyTypeObject SimpooQueue_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.plain_fifo.SimpooQueue",
    .tp_basicsize = sizeof(SimpooQueueObject),
    .tp_itemsize = 0,
    .tp_dealloc = queue_dealloc,
    .tp_repr = queue_repr,
    .tp_as_number = &queue_as_number,
    .tp_as_sequence = &queue_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc =
        "SimpooQueue(data=None, capacity=16)\n--\n\n"
        "A first-in, first-out queue of objects. put() adds at the back, get() takes from the front, "
        "peek() looks at either end; iterating takes every item out, front to back, while `in` only "
        "looks. data (a list, a tuple or any iterable) is added first; capacity is the initial number "
        "of slots, which grow as needed.",
    .tp_traverse = queue_traverse,
    .tp_clear = queue_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = queue_iternext,
    .tp_methods = queue_methods,
    .tp_getset = queue_getset,
    .tp_new = queue_new,
    .tp_free = PyObject_GC_Del,
};

// --- Module -------------------------------------------------------------------

int setup_types(PyObject* module) noexcept { return qk::ready_type(module, &SimpooQueue_Type, &queue_vtable); }

int body(PyObject*) noexcept {
    default_capacity = 16;
    return 0;
}

qk::Export exports[] = {
    {"PY_FOUR", const_cast<Py_ssize_t*>(&qk::fifo::PY_FOUR), quartz_kit::SIG_SSIZE_CONST},
    {"MAX_CAPACITY", const_cast<size_t*>(&qk::fifo::MAX_CAPACITY), quartz_kit::SIG_SIZE_CONST},
};

const qk::TypeImport imports[] = {
    {"builtins", "type", qk::HEAP_TYPE_SIZE, &builtin_type, nullptr},
};

const qk::ModuleSpec spec = {
    .short_name = "plain_fifo",
    .qualname = "quartz_kit.plain_fifo",
    .init_name = "init quartz_kit.plain_fifo",
    .record = &record,
    .build_constants = build_constants,
    .exports = exports,
    .export_count = sizeof(exports) / sizeof(exports[0]),
    .setup_types = setup_types,
    .imports = imports,
    .import_count = sizeof(imports) / sizeof(imports[0]),
    .import_common = true,
    .body = body,
};

}  // namespace

QK_DEFINE_MODULE(plain_fifo, spec)
