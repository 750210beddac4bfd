// The native core of quartz_kit.plain_fifo: the queue storage (a growable slot
// array threading a queue list and a free list) and the SimpooQueue layout and
// method table.
#pragma once

#include "frame.hpp"
#include "include/quartz_kit/plain_fifo.hpp"

namespace qk::fifo {

// The module's own limits, exported through its __pyx_capi__.
inline const Py_ssize_t PY_FOUR = 4;
inline const size_t MAX_CAPACITY = 1000000;

// ---------------------------------------------------------------------------
// Queue storage
// ---------------------------------------------------------------------------
//
// Every routine runs with the GIL held. None of them calls into Python while
// the lists are being changed: the only Python code a storage can trigger is
// an item's finaliser, and release_storage gives up references only after the
// storage has been emptied and detached from its array.

// One slot (two machine words).
struct QueueNode {
    PyObject* item;   // strong reference in a queued slot; null in every free slot
    QueueNode* next;  // next slot of the same list (an address inside the array); null at a list's end
};

// While detached (from allocation to initialisation, and after release) the
// storage is empty with no array: nodes null, capacity 0, free SIZE_NOT_SET.
struct QueueStorage {
    QueueNode* nodes;  // malloc'ed array of `capacity` slots, owned; null only while detached
    size_t capacity;   // slots in `nodes`; 1 <= capacity <= MAX_CAPACITY once initialised; only ever grows
    size_t size;       // slots on the queue list; capacity - size slots are on the free list
    size_t free;       // index of the first free slot, SIZE_NOT_SET when size == capacity
    size_t head;       // index of the front (oldest) slot, SIZE_NOT_SET exactly when size == 0
    size_t tail;       // index of the back (newest) slot, whose next is null; SIZE_NOT_SET exactly when size == 0
};

// Status results (FUNC_SUCCESS / FUNC_FAILURE of quartz_kit.common).
inline bool failed(Py_ssize_t status) noexcept { return status != qk::shared::func_success(); }

// Puts the storage in the detached state (forgetting, not releasing, any
// array it had).
void detach_storage(QueueStorage* s) noexcept;

// Sets up a fresh, empty storage in a detached one. A capacity of 0 is raised
// to one slot and one above MAX_CAPACITY is lowered to it. MemoryError leaves
// `s` untouched.
Py_ssize_t initialise_storage(QueueStorage* s, size_t capacity) noexcept;

// One growth step: doubles the array, capped at MAX_CAPACITY; nothing at the
// cap. MemoryError leaves the storage as it was.
QK_NOINLINE Py_ssize_t grow_storage(QueueStorage* s) noexcept;

// Grows (in one reallocation) until at least `count` slots are free. Raises
// OverflowError, without growing, when the storage could not hold that many
// more items even at MAX_CAPACITY slots.
Py_ssize_t ensure_capacity(QueueStorage* s, size_t count) noexcept;

// The full-queue refusal of an add (OverflowError naming the limit).
QK_COLD Py_ssize_t refuse_full(const char* where, qk::source_location loc = qk::source_location::current()) noexcept;

// Links a free slot holding a new reference to `item` at the back. Requires a
// free slot; never fails.
inline void push_unchecked(QueueStorage* s, PyObject* item) noexcept {
    const size_t not_set = qk::shared::size_not_set();
    const size_t i = s->free;
    QK_ASSERT(i < s->capacity && s->size < s->capacity);
    QueueNode* node = s->nodes + i;
    QK_ASSERT(!node->item && (s->tail == not_set) == (s->size == 0));
    s->free = node->next ? static_cast<size_t>(node->next - s->nodes) : not_set;
    node->item = Py_NewRef(item);
    node->next = nullptr;
    if (s->tail == not_set)
        s->head = i;
    else
        s->nodes[s->tail].next = node;
    s->tail = i;
    ++s->size;
}

// The add of append_to_storage that finds no free slot: one growth step
// first, or OverflowError when the storage is at MAX_CAPACITY.
QK_NOINLINE Py_ssize_t append_after_growth(QueueStorage* s, PyObject* item) noexcept;

// Adds `item` at the back, growing first when no slot is free.
inline Py_ssize_t append_to_storage(QueueStorage* s, PyObject* item) noexcept {
    if (s->free == qk::shared::size_not_set()) [[unlikely]]
        return append_after_growth(s, item);
    push_unchecked(s, item);
    return qk::shared::func_success();
}

// Adds every element of a list or tuple, first element first. All the room is
// made before the first add, so the add is all or nothing.
Py_ssize_t extend_storage_list(QueueStorage* s, PyObject* list) noexcept;
Py_ssize_t extend_storage_tuple(QueueStorage* s, PyObject* tuple) noexcept;

// Takes the front item out, handing over the storage's reference; null (and
// no exception) when the queue is empty.
inline PyObject* pop_from_storage(QueueStorage* s) noexcept {
    const size_t not_set = qk::shared::size_not_set();
    const size_t i = s->head;
    if (i == not_set) return nullptr;
    QK_ASSERT(i < s->capacity && s->size > 0);
    QueueNode* node = s->nodes + i;
    PyObject* item = node->item;
    QK_ASSERT(item && (node->next || i == s->tail));
    if (node->next) {
        s->head = static_cast<size_t>(node->next - s->nodes);
    } else {
        s->head = not_set;
        s->tail = not_set;
    }
    // Last freed, first reused: the slot goes to the front of the free list.
    node->item = nullptr;
    node->next = s->free == not_set ? nullptr : s->nodes + s->free;
    s->free = i;
    --s->size;
    return item;
}

// New references to the front / back item; null (no exception) when empty.
inline PyObject* storage_front(const QueueStorage* s) noexcept {
    if (s->head == qk::shared::size_not_set()) return nullptr;
    QK_ASSERT(s->head < s->capacity && s->nodes[s->head].item);
    return Py_XNewRef(s->nodes[s->head].item);
}
inline PyObject* storage_back(const QueueStorage* s) noexcept {
    if (s->tail == qk::shared::size_not_set()) return nullptr;
    QK_ASSERT(s->tail < s->capacity && s->nodes[s->tail].item && !s->nodes[s->tail].next);
    return Py_XNewRef(s->nodes[s->tail].item);
}

// A new list of the queued items, front to back.
PyObject* storage_snapshot(const QueueStorage* s) noexcept;

// Gives up every stored reference and the array. Finalisers of the released
// items run after the storage has been emptied. Also the queue's clear step
// of cyclic garbage collection.
void release_storage(QueueStorage* s) noexcept;

// Whether an item equal to `value` is queued (1), or not (0); -1 with an
// exception set when a comparison fails or takes the item it compares out of
// the storage. Walks from the front, each item compared first by identity.
// The comparisons may run Python code that changes the storage: the walk
// stops after as many items as were queued at the start, so the work is
// bounded by that size.
int storage_contains(QueueStorage* s, PyObject* value) noexcept;

// Calls `visit` on every queued item, front to back (cyclic garbage
// collection); stops at, and returns, the first nonzero result.
int traverse_storage(const QueueStorage* s, visitproc visit, void* arg) noexcept;

#if defined(QK_DEBUG_ASSERTS)
// Walks both lists and checks every invariant above; O(capacity), so it runs
// after growth, bulk adds and before release rather than on every add.
bool storage_is_consistent(const QueueStorage* s) noexcept;
#endif

// ---------------------------------------------------------------------------
// SimpooQueue
// ---------------------------------------------------------------------------

// The optional `left` of peek and the native method table are declared with
// the native interface.
using PeekOptArgs = quartz_kit::PeekOptArgs;
using SimpooQueueVTable = quartz_kit::SimpooQueueVTable;

}  // namespace qk::fifo

// The complete record of a SimpooQueue: the published head (object header and
// the type's table, set at allocation), then the storage.
struct quartz_kit::SimpooQueue : quartz_kit::SimpooQueueHead {
    qk::fifo::QueueStorage storage;  // initialised by the constructor, released by dealloc
};

namespace qk::fifo {

using SimpooQueueObject = quartz_kit::SimpooQueue;

}  // namespace qk::fifo
