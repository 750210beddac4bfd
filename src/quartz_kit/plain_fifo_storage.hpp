// quartz_kit.plain_fifo: the out-of-line routines of the queue storage
// declared in plain_fifo.hpp (attaching and growing the slot array, adding
// many items, listing and releasing them, the debug checker). Plain C++ over
// the storage record; the Python-facing type is in plain_fifo.cpp, the only
// unit that includes this header.
#pragma once

#include "plain_fifo.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace qk::fifo {

// Every routine copes with a detached storage (its first add allocates one
// slot), so a subclass finaliser running on a queue whose construction failed
// finds an empty queue rather than a null array.
void detach_storage(QueueStorage* s) noexcept {
    const size_t not_set = qk::shared::size_not_set();
    s->nodes = nullptr;
    s->capacity = 0;
    s->size = 0;
    s->free = not_set;
    s->head = not_set;
    s->tail = not_set;
}

namespace {

// Chains slots [first, end) of `nodes` into a free run in index order; the
// last one ends its list.
void chain_free(QueueNode* nodes, size_t first, size_t end) noexcept {
    for (size_t i = first; i + 1 < end; ++i) nodes[i] = {nullptr, nodes + i + 1};
    nodes[end - 1] = {nullptr, nullptr};
}

QueueNode* allocate_nodes(size_t count) noexcept {
    size_t bytes;
    if (qk::mul_overflow(count, sizeof(QueueNode), &bytes)) return nullptr;
    return static_cast<QueueNode*>(std::malloc(bytes));
}

// Replaces the array by one of `new_count` (> capacity) slots: every slot
// keeps its content and list position, the added slots join the end of the
// free list in index order. The whole step is one allocation, so on failure
// nothing has changed.
Py_ssize_t grow_to(QueueStorage* s, size_t new_count) noexcept {
    QueueNode* fresh = allocate_nodes(new_count);
    if (!fresh) {
        PyErr_NoMemory();
        return qk::shared::func_failure();
    }
    const size_t not_set = qk::shared::size_not_set();
    QueueNode* old = s->nodes;
    const size_t old_count = s->capacity;
    // The last slot of the free list is the only slot with neither an item nor
    // a successor (the queue's tail has no successor but holds an item).
    QueueNode* last_free = nullptr;
    for (size_t i = 0; i < old_count; ++i) {
        const QueueNode& from = old[i];
        fresh[i].item = from.item;
        fresh[i].next = from.next ? fresh + (from.next - old) : nullptr;
        if (!from.item && !from.next) last_free = fresh + i;
    }
    chain_free(fresh, old_count, new_count);
    if (s->free == not_set)
        s->free = old_count;
    else
        last_free->next = fresh + old_count;
    std::free(old);
    s->nodes = fresh;
    s->capacity = new_count;
    QK_ASSERT(storage_is_consistent(s));
    return qk::shared::func_success();
}

// The capacity one growth step makes of `capacity`.
size_t grown(size_t capacity) noexcept {
    if (capacity == 0) return 1;
    return capacity >= MAX_CAPACITY / 2 ? MAX_CAPACITY : capacity * 2;
}

}  // namespace

Py_ssize_t initialise_storage(QueueStorage* s, size_t capacity) noexcept {
    if (capacity == 0) capacity = 1;
    if (capacity > MAX_CAPACITY) capacity = MAX_CAPACITY;
    QueueNode* nodes = allocate_nodes(capacity);
    if (!nodes) {
        PyErr_NoMemory();
        return qk::fail_status("quartz_kit.plain_fifo.initialise_storage");
    }
    chain_free(nodes, 0, capacity);
    s->nodes = nodes;
    s->capacity = capacity;
    s->size = 0;
    s->free = 0;
    s->head = qk::shared::size_not_set();
    s->tail = qk::shared::size_not_set();
    QK_ASSERT(storage_is_consistent(s));
    return qk::shared::func_success();
}

Py_ssize_t grow_storage(QueueStorage* s) noexcept {
    if (s->capacity >= MAX_CAPACITY) return qk::shared::func_success();
    if (failed(grow_to(s, grown(s->capacity)))) return qk::fail_status("quartz_kit.plain_fifo.grow_storage");
    return qk::shared::func_success();
}

Py_ssize_t append_after_growth(QueueStorage* s, PyObject* item) noexcept {
    if (s->capacity >= MAX_CAPACITY) return refuse_full("quartz_kit.plain_fifo.append_to_storage");
    if (failed(grow_storage(s))) return qk::fail_status("quartz_kit.plain_fifo.append_to_storage");
    push_unchecked(s, item);
    return qk::shared::func_success();
}

Py_ssize_t refuse_full(const char* where, qk::source_location loc) noexcept {
    PyErr_Format(PyExc_OverflowError, "SimpooQueue is full: it holds at most MAX_CAPACITY (%zu) items", MAX_CAPACITY);
    return qk::fail_status(where, loc);
}

Py_ssize_t ensure_capacity(QueueStorage* s, size_t count) noexcept {
    if (count > MAX_CAPACITY - s->size) {
        PyErr_Format(PyExc_OverflowError,
                     "SimpooQueue cannot add %zu items: it holds %zu of at most MAX_CAPACITY (%zu)", count, s->size,
                     MAX_CAPACITY);
        return qk::fail_status("quartz_kit.plain_fifo.ensure_capacity");
    }
    // The capacity the successive growth steps would reach, made in one step.
    size_t target = s->capacity;
    while (target - s->size < count) target = grown(target);
    if (target != s->capacity && failed(grow_to(s, target)))
        return qk::fail_status("quartz_kit.plain_fifo.ensure_capacity");
    return qk::shared::func_success();
}

namespace {

// `items` are the n elements of a list or tuple, read in place: after the
// room is made nothing can fail and no Python code runs.
Py_ssize_t extend_storage(QueueStorage* s, PyObject* const* items, Py_ssize_t n, const char* where) noexcept {
    if (n <= 0) return qk::shared::func_success();
    if (failed(ensure_capacity(s, static_cast<size_t>(n)))) return qk::fail_status(where);
    // push_unchecked n times, with the list ends kept in locals: stores into
    // the items' reference counts would otherwise force the compiler to write
    // back and re-read the storage fields on every element.
    const size_t not_set = qk::shared::size_not_set();
    QueueNode* const nodes = s->nodes;
    QueueNode* prev = s->tail == not_set ? nullptr : nodes + s->tail;
    QueueNode* node = nodes + s->free;
    if (!prev) s->head = s->free;
    for (Py_ssize_t i = 0; i < n; ++i) {
        QK_ASSERT(node && !node->item);
        QueueNode* following = node->next;
        node->item = Py_NewRef(items[i]);
        if (prev) prev->next = node;
        prev = node;
        node = following;
    }
    prev->next = nullptr;
    s->free = node ? static_cast<size_t>(node - nodes) : not_set;
    s->tail = static_cast<size_t>(prev - nodes);
    s->size += static_cast<size_t>(n);
    QK_ASSERT(storage_is_consistent(s));
    return qk::shared::func_success();
}

}  // namespace

Py_ssize_t extend_storage_list(QueueStorage* s, PyObject* list) noexcept {
    return extend_storage(s, reinterpret_cast<PyListObject*>(list)->ob_item, PyList_GET_SIZE(list),
                          "quartz_kit.plain_fifo.extend_storage_list");
}

Py_ssize_t extend_storage_tuple(QueueStorage* s, PyObject* tuple) noexcept {
    return extend_storage(s, reinterpret_cast<PyTupleObject*>(tuple)->ob_item, PyTuple_GET_SIZE(tuple),
                          "quartz_kit.plain_fifo.extend_storage_tuple");
}

PyObject* storage_snapshot(const QueueStorage* s) noexcept {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(s->size));
    if (!list) return qk::fail("quartz_kit.plain_fifo.storage_snapshot");
    if (s->head == qk::shared::size_not_set()) return list;
    Py_ssize_t pos = 0;
    for (const QueueNode* node = s->nodes + s->head; node; node = node->next)
        PyList_SET_ITEM(list, pos++, Py_NewRef(node->item));
    return list;
}

void release_storage(QueueStorage* s) noexcept {
    QK_ASSERT(storage_is_consistent(s));
    QueueNode* nodes = s->nodes;
    const size_t count = s->capacity;
    detach_storage(s);
    // Reentrancy: finalisers of the items may run from here on; the storage is
    // already empty and no longer refers to the array.
    for (size_t i = 0; i < count; ++i) Py_XDECREF(nodes[i].item);
    std::free(nodes);
}

int storage_contains(QueueStorage* s, PyObject* value) noexcept {
    const size_t not_set = qk::shared::size_not_set();
    size_t i = s->head;
    for (size_t remaining = s->size; remaining != 0 && i != not_set; --remaining) {
        QK_ASSERT(i < s->capacity && s->nodes[i].item);
        // Held for the comparison, so that its address stays its own.
        PyObject* item = Py_NewRef(s->nodes[i].item);
        const int equal = PyObject_RichCompareBool(item, value, Py_EQ);
        // A slot holding an item is on the queue list, so its successor is
        // queued too (growth moves the array, never a slot's index). A slot
        // that lost its item may be free, and its successor with it.
        const QueueNode* nodes = s->nodes;
        const bool still_queued = i < s->capacity && nodes[i].item == item;
        Py_DECREF(item);
        if (equal != 0) [[unlikely]]
            return equal;
        if (!still_queued) [[unlikely]] {
            PyErr_SetString(PyExc_RuntimeError, "SimpooQueue mutated during membership test");
            return -1;
        }
        const QueueNode* next = nodes[i].next;
        i = next ? static_cast<size_t>(next - nodes) : not_set;
    }
    return 0;
}

int traverse_storage(const QueueStorage* s, visitproc visit, void* arg) noexcept {
    if (s->head == qk::shared::size_not_set()) return 0;
    for (const QueueNode* node = s->nodes + s->head; node; node = node->next) Py_VISIT(node->item);
    return 0;
}

#if defined(QK_DEBUG_ASSERTS)
namespace {

// The index of the slot `next` points at; `capacity` for an address outside
// the array, SIZE_NOT_SET for null.
size_t slot_index(const QueueStorage* s, const QueueNode* next) noexcept {
    if (!next) return qk::shared::size_not_set();
    const auto base = reinterpret_cast<std::uintptr_t>(s->nodes), at = reinterpret_cast<std::uintptr_t>(next);
    if (at < base || (at - base) % sizeof(QueueNode) != 0) return s->capacity;
    const size_t index = (at - base) / sizeof(QueueNode);
    return index < s->capacity ? index : s->capacity;
}

// Walks the list starting at `first`; the number of slots on it, or a value
// above `bound` when it is longer than `bound` (a cycle), leaves the array,
// or holds a slot whose item is not as `with_items` says. *last receives the
// list's last slot.
size_t list_length(const QueueStorage* s, size_t first, size_t bound, bool with_items, size_t* last) noexcept {
    const size_t not_set = qk::shared::size_not_set();
    size_t count = 0;
    *last = not_set;
    for (size_t i = first; i != not_set; i = slot_index(s, s->nodes[i].next)) {
        if (i >= s->capacity || count == bound || (s->nodes[i].item != nullptr) != with_items) return bound + 1;
        ++count;
        *last = i;
    }
    return count;
}

}  // namespace

bool storage_is_consistent(const QueueStorage* s) noexcept {
    const size_t not_set = qk::shared::size_not_set();
    if (!s->nodes)  // detached
        return s->capacity == 0 && s->size == 0 && s->free == not_set && s->head == not_set && s->tail == not_set;
    if (s->capacity < 1 || s->capacity > MAX_CAPACITY || s->size > s->capacity) return false;
    if ((s->head == not_set) != (s->size == 0) || (s->tail == not_set) != (s->size == 0)) return false;
    // Queued slots hold items and free ones do not, so the two lists cannot
    // share a slot; with their lengths adding up to capacity, every slot lies
    // on exactly one of them.
    size_t last;
    if (list_length(s, s->head, s->size, true, &last) != s->size || last != s->tail) return false;
    const size_t free_count = s->capacity - s->size;
    return list_length(s, s->free, free_count, false, &last) == free_count;
}
#endif

}  // namespace qk::fifo
