// quartz_kit native interface: quartz_kit.plain_fifo (SimpooQueue).
//
// Stable interface: SimpooQueueHead, the method table in its slot order and
// the exported constants. The queue storage after `vtab` is internal to the
// module.
#pragma once

#include "common.hpp"

namespace quartz_kit {

// A SimpooQueue instance (or one of a subclass). Its complete record is the
// module's own; other code reads SimpooQueueHead.
struct SimpooQueue;

// The optional `left` of peek.
using PeekOptArgs = OptArgs<PyObject*>;

// SimpooQueue's native method table. Object results are new references or
// null with an exception set; `_push` and `_extend` return FUNC_SUCCESS or
// FUNC_FAILURE (exception set). With skip_dispatch 0 the slots that take it
// call a Python subclass's override of the method of that name.
struct SimpooQueueVTable {
    Py_ssize_t (*_push)(SimpooQueue* self, PyObject* item);
    PyObject* (*_pop)(SimpooQueue* self);
    Py_ssize_t (*_extend)(SimpooQueue* self, PyObject* iterable);
    PyObject* (*_peek_tail)(SimpooQueue* self);
    PyObject* (*_peek_head)(SimpooQueue* self);
    PyObject* (*_get_iter)(SimpooQueue* self);
    PyObject* (*put)(SimpooQueue* self, PyObject* item, int skip_dispatch);
    PyObject* (*enqueue)(SimpooQueue* self, PyObject* item, int skip_dispatch);
    PyObject* (*get)(SimpooQueue* self, int skip_dispatch);
    PyObject* (*dequeue)(SimpooQueue* self, int skip_dispatch);
    PyObject* (*peek)(SimpooQueue* self, int skip_dispatch, const PeekOptArgs* optional_args);
    PyObject* (*extend)(SimpooQueue* self, PyObject* iterable, int skip_dispatch);
};

// The readable start of every SimpooQueue instance.
struct SimpooQueueHead {
    PyObject_HEAD
    const SimpooQueueVTable* vtab;  // the instance type's table; never null
};

// quartz_kit.plain_fifo.__pyx_capi__: "PY_FOUR" (Py_ssize_t const, 4) and
// "MAX_CAPACITY" (size_t const, 1000000: the most items a queue holds), with
// the signatures SIG_SSIZE_CONST and SIG_SIZE_CONST.

}  // namespace quartz_kit
