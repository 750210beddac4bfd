// Declarations of quartz_kit.recency_map: the native LRU cache core.
//
// The core is plain memory: an open-addressing slot table (linear probing,
// power-of-two size, deletion by backward shift) indexing a fixed pool of
// nodes, which are threaded on a doubly linked recency list (live) or a free
// list (free). It calls the interpreter only to compare key objects whose
// native keys match and to take and release references.
//
// Reentrancy: a key comparison may run arbitrary Python code, which may use
// this very cache (not supported, but it must not corrupt memory). Every
// operation therefore does all its comparisons in one probe before it changes
// anything, the probe restarts when the table changed under a comparison, and
// references are released only after the structure is consistent again.
#pragma once

#include "frame.hpp"

#include <cstdint>
#include <cstdlib>

namespace qk::lru {

// Error paths stay out of line, so that the hot paths they hang off stay small.
[[gnu::cold, gnu::noinline]] inline void trace(const char* qualname,
                                               std::source_location loc = std::source_location::current()) noexcept {
    add_traceback(qualname, loc);
}

inline long empty_key() noexcept { return *common.EMPTY_KEY; }

struct CacheNode {
    long key;           // native key of the entry (already remapped away from EMPTY_KEY); stale when free
    PyObject* key_obj;  // strong reference while live; null while free
    PyObject* value;    // strong reference while live; null while free
    CacheNode* prev;    // toward head (less recent); null at head; meaningless while free
    CacheNode* next;    // toward tail (more recent), null at tail; while free: next free node or null
};

// A slot is empty (key == the low 32 bits of EMPTY_KEY, node 0) or live.
// Eight bytes: the low 32 bits of the native key (all a table of at most 2**32
// slots needs for the home slot, and a first filter before the full key in the
// node) and the node's index in the pool; a miss, which reads only slots,
// touches half the memory of a full key and a pointer.
//
// There are no tombstones: a removal shifts the entries behind it back
// (hash_delete), so probe paths stay as short as if the removed keys had never
// been inserted, however long a delete/insert churn runs, and the table never
// needs a sweep.
struct CacheSlot {
    int32_t key;    // empty_tag(): empty slot; otherwise slot_tag() of the live entry's slot key
    uint32_t node;  // pool index of the live entry's node; 0 in empty slots
};

struct CacheCore {
    CacheNode* head;        // least recently used live node; null iff size == 0
    CacheNode* tail;        // most recently used live node; null iff size == 0
    CacheSlot* slots;       // bucket_count slots (calloc'd); at least one always empty; along the probe
                            // path of every live entry no empty slot lies between its home slot and it
    size_t bucket_count;    // power of two, >= 2 * capacity; never shrinks
    size_t mask;            // bucket_count - 1
    size_t size;            // live nodes == live slots == capacity - length of the free list
    size_t capacity;        // pool size, fixed at creation, 1 .. MAX_CAPACITY
    CacheNode* nodes;       // the pool: capacity nodes (calloc'd)
    CacheNode* free_list;   // first free node, chained through next; null when all are live
    // Bumped by every change that moves or removes slots or nodes; a probe that
    // ran Python code restarts when it changed meanwhile.
    uint64_t version;
    int32_t comparing;      // key comparisons in progress (the core must not be freed meanwhile)
    int32_t clearing;       // nested cache_clear calls in progress
};

// Slots hold 32-bit keys and pool indices (so pools are smaller still).
inline constexpr size_t MAX_BUCKETS = size_t{1} << 32;

inline int32_t slot_tag(long key) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(key)));
}

inline int32_t empty_tag() noexcept { return slot_tag(empty_key()); }

// Native keys whose low 32 bits equal EMPTY_KEY's would read as empty slots;
// such keys are filed under a neighbouring value instead (any other value
// works: equal native keys are always told apart by object equality).
inline long slot_key(long key) noexcept {
    return slot_tag(key) == empty_tag() ? static_cast<long>(static_cast<unsigned long>(key) ^ 1ul) : key;
}

// Only the low 32 bits of a key matter here: the table never exceeds 2**32 slots.
inline size_t home_slot(const CacheCore* c, long key) noexcept {
    return static_cast<size_t>(static_cast<Py_ssize_t>(slot_tag(key))) & c->mask;
}

inline bool slot_is_empty(const CacheSlot& s) noexcept { return s.key == empty_tag(); }

inline void slots_init(CacheSlot* slots, size_t count) noexcept {
    int32_t empty = empty_tag();
    for (size_t i = 0; i < count; ++i) slots[i] = CacheSlot{empty, 0};
}

inline CacheNode* slot_node(const CacheCore* c, const CacheSlot& s) noexcept { return &c->nodes[s.node]; }

inline uint32_t node_index(const CacheCore* c, const CacheNode* n) noexcept {
    return static_cast<uint32_t>(n - c->nodes);
}

// Exact str objects compare by content; str.__eq__ cannot be overridden, so
// this gives the same answer as the rich comparison without calling it.
inline int exact_str_equal(PyObject* a, PyObject* b) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return 0;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// The interpreter's comparison of two key objects. May run Python code.
[[gnu::noinline]] inline int key_objects_compare(CacheCore* c, PyObject* stored, PyObject* key) noexcept {
    // The stored key may be removed by the comparison itself: hold it.
    Py_INCREF(stored);
    ++c->comparing;
    int r = PyObject_RichCompareBool(stored, key, Py_EQ);
    Py_DECREF(stored);  // may run a finaliser: still counted as comparing
    --c->comparing;
    if (r < 0) trace("quartz_kit.recency_map.key_equals");
    return r;
}

// Compares the key object of a live slot whose native key already matched.
// 1 equal, 0 not, -1 with an exception set. May run Python code.
inline int key_objects_equal(CacheCore* c, PyObject* stored, PyObject* key) noexcept {
    if (stored == key) return 1;
    if (PyUnicode_CheckExact(stored) && PyUnicode_CheckExact(key)) return exact_str_equal(stored, key);
    return key_objects_compare(c, stored, key);
}

// Looks `key` up. Returns the index of the live slot holding it (*found =
// true) or of the empty slot ending its probe path, where it would be written
// (*found = false). Returns -1 with an exception set when a comparison raised.
// `key` is a slot key.
inline Py_ssize_t find_slot(CacheCore* c, long key, PyObject* key_obj, bool* found) noexcept {
restart:
    CacheSlot* slots = c->slots;
    size_t mask = c->mask;
    size_t idx = home_slot(c, key);
    int32_t tag = slot_tag(key);
    int32_t empty = empty_tag();
    for (size_t visited = 0; visited <= mask; ++visited, idx = (idx + 1) & mask) {
        CacheSlot& s = slots[idx];
        if (s.key == tag) {
            CacheNode* n = slot_node(c, s);
            PyObject* stored = n->key_obj;
            if (stored == key_obj) [[likely]] {
                *found = true;
                return static_cast<Py_ssize_t>(idx);
            }
            if (n->key != key) continue;  // the high bits of the native keys differ
            uint64_t version = c->version;
            int eq = key_objects_equal(c, stored, key_obj);
            if (eq < 0) {
                trace("quartz_kit.recency_map.find_slot");
                return -1;
            }
            if (c->version != version) goto restart;  // Python code changed the table
            if (eq) {
                *found = true;
                return static_cast<Py_ssize_t>(idx);
            }
        } else if (s.key == empty) {
            *found = false;
            return static_cast<Py_ssize_t>(idx);
        }
    }
    // Unreachable while the load rule keeps a slot empty; never hand out a live slot.
    PyErr_SetString(PyExc_RuntimeError, "LRU cache slot table is full");
    trace("quartz_kit.recency_map.find_slot");
    return -1;
}

// The first empty slot on the probe path of `key`. Used only for keys known
// to be absent, so no key objects need comparing.
inline size_t find_free_slot(const CacheCore* c, long key) noexcept {
    size_t idx = home_slot(c, key);
    while (!slot_is_empty(c->slots[idx])) idx = (idx + 1) & c->mask;
    return idx;
}

// The live slot of a node, found by identity: no key comparison needed.
inline size_t locate_node(const CacheCore* c, const CacheNode* node) noexcept {
    size_t idx = home_slot(c, node->key);
    uint32_t target = node_index(c, node);
    while (c->slots[idx].node != target || slot_is_empty(c->slots[idx])) idx = (idx + 1) & c->mask;
    return idx;
}

// Files `node` under `key`, which the caller knows to be absent (it has just
// probed for it, and nothing that could add it ran since). Cannot fail.
inline void hash_set(CacheCore* c, long key, CacheNode* node) noexcept {
    c->slots[find_free_slot(c, key)] = CacheSlot{slot_tag(key), node_index(c, node)};
}

// Empties the live slot at `idx` and moves every later entry of the same run
// that may legally sit there back into the hole (an entry may move back to
// any slot between its home slot and its current one), so that no probe path
// is broken and none gets longer.
inline void hash_delete(CacheCore* c, size_t idx) noexcept {
    CacheSlot* slots = c->slots;
    size_t mask = c->mask;
    size_t hole = idx;
    for (size_t j = (idx + 1) & mask; !slot_is_empty(slots[j]); j = (j + 1) & mask) {
        size_t home = home_slot(c, slots[j].key);
        // Distances along the probe order: the entry may fill the hole when
        // the hole is no farther from its home slot than it is itself.
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    slots[hole] = CacheSlot{empty_tag(), 0};
}

// Rebuilds the table into a fresh array of new_count slots. FUNC_SUCCESS, or
// FUNC_FAILURE (table unchanged) without memory.
inline Py_ssize_t hash_resize(CacheCore* c, size_t new_count) noexcept {
    auto* fresh = static_cast<CacheSlot*>(std::calloc(new_count, sizeof(CacheSlot)));
    if (!fresh) return *common.FUNC_FAILURE;
    slots_init(fresh, new_count);
    CacheSlot* old = c->slots;
    size_t old_count = c->bucket_count;
    c->slots = fresh;
    c->mask = new_count - 1;
    c->bucket_count = new_count;
    ++c->version;
    if (!old) return *common.FUNC_SUCCESS;
    for (size_t i = 0; i < old_count; ++i) {
        const CacheSlot& s = old[i];
        if (slot_is_empty(s)) continue;
        size_t idx = home_slot(c, s.key);
        while (!slot_is_empty(fresh[idx])) idx = (idx + 1) & c->mask;
        fresh[idx] = s;
    }
    std::free(old);
    return *common.FUNC_SUCCESS;
}

// The load rule, applied before inserting a key that is absent: with no
// tombstones only live entries count. The table starts with at least twice
// the capacity in slots, so with the shared load constants it never has to
// grow; it doubles only if other constants ever make live entries cross it.
inline bool over_load(const CacheCore* c) noexcept {
    return c->size * *common.LOAD_FACTOR_DEN > c->bucket_count * *common.LOAD_FACTOR_NUM;
}

inline Py_ssize_t grow_table(CacheCore* c) noexcept {
    size_t target = c->bucket_count * 2;  // no overflow: bucket_count <= MAX_BUCKETS
    if (target > MAX_BUCKETS) return *common.FUNC_FAILURE;
    return hash_resize(c, target);
}

// ---------------------------------------------------------------------------
// Recency list and node pool
// ---------------------------------------------------------------------------

inline void list_unlink(CacheCore* c, CacheNode* n) noexcept {
    if (n->prev) n->prev->next = n->next;
    else c->head = n->next;
    if (n->next) n->next->prev = n->prev;
    else c->tail = n->prev;
    n->prev = n->next = nullptr;
}

inline void list_push_tail(CacheCore* c, CacheNode* n) noexcept {
    n->prev = c->tail;
    n->next = nullptr;
    if (c->tail) c->tail->next = n;
    else c->head = n;
    c->tail = n;
}

inline void list_move_to_end(CacheNode* n, CacheCore* c) noexcept {
    if (n == c->tail) return;
    list_unlink(c, n);
    list_push_tail(c, n);
}

// Chains the whole pool in array order (after creation and after a clear).
inline void free_list_init(CacheCore* c) noexcept {
    for (size_t i = 0; i + 1 < c->capacity; ++i) c->nodes[i].next = &c->nodes[i + 1];
    c->nodes[c->capacity - 1].next = nullptr;
    c->free_list = &c->nodes[0];
}

inline CacheNode* node_alloc(CacheCore* c, long key, PyObject* key_obj, PyObject* value) noexcept {
    CacheNode* n = c->free_list;
    if (!n) return nullptr;
    c->free_list = n->next;
    n->key = key;
    n->key_obj = Py_NewRef(key_obj);
    n->value = Py_NewRef(value);
    n->prev = n->next = nullptr;
    return n;
}

// Puts a node that is already out of the list and the table back on the free
// list; its two references move to the caller, who releases them last.
inline void node_release(CacheCore* c, CacheNode* n, PyObject** key_obj, PyObject** value) noexcept {
    *key_obj = n->key_obj;
    *value = n->value;
    n->key_obj = nullptr;
    n->value = nullptr;
    n->next = c->free_list;
    c->free_list = n;
}

// ---------------------------------------------------------------------------
// Cache operations. Keys given to these are native keys as computed from the
// interpreter's hash; they are remapped to slot keys here.
// ---------------------------------------------------------------------------

inline CacheCore* cache_create(size_t capacity) noexcept {
    if (capacity == 0 || capacity > *common.MAX_CAPACITY) capacity = *common.DEFAULT_CAPACITY;
    size_t buckets = *common.MIN_BUCKETS;
    while (buckets / 2 < capacity) buckets *= 2;  // buckets >= 2 * capacity, without overflow
    if (buckets > MAX_BUCKETS) return nullptr;
    auto* c = static_cast<CacheCore*>(std::calloc(1, sizeof(CacheCore)));
    if (!c) return nullptr;
    c->head = c->tail = nullptr;
    c->size = *common.SIZE_ZERO;
    c->capacity = capacity;
    c->bucket_count = buckets;
    c->mask = buckets - 1;
    c->slots = static_cast<CacheSlot*>(std::calloc(buckets, sizeof(CacheSlot)));
    if (!c->slots) {
        std::free(c);
        return nullptr;
    }
    c->nodes = static_cast<CacheNode*>(std::calloc(capacity, sizeof(CacheNode)));
    if (!c->nodes) {
        std::free(c->slots);
        std::free(c);
        return nullptr;
    }
    free_list_init(c);
    slots_init(c->slots, buckets);
    return c;
}

// Only called when no operation is running on the cache (destruction or
// re-initialisation of its owner), so nothing can observe it half freed.
inline void cache_destroy(CacheCore* c) noexcept {
    if (!c) return;
    for (CacheNode* n = c->head; n; n = n->next) {
        Py_CLEAR(n->key_obj);
        Py_CLEAR(n->value);
    }
    std::free(c->nodes);
    std::free(c->slots);
    std::free(c);
}

// 1 present (*value borrows the entry's value, now most recent), 0 absent,
// -1 with an exception set. A status rather than a null value, so that a miss
// needs no look at the thread's pending exception.
inline int cache_get(CacheCore* c, long key, PyObject* key_obj, PyObject** value) noexcept {
    bool found;
    Py_ssize_t idx = find_slot(c, slot_key(key), key_obj, &found);
    if (idx < 0) [[unlikely]] {
        trace("quartz_kit.recency_map.hash_get");
        trace("quartz_kit.recency_map.cache_get");
        return -1;
    }
    if (!found) return 0;
    CacheNode* n = slot_node(c, c->slots[idx]);
    list_move_to_end(n, c);
    *value = n->value;
    return 1;
}

// 1 present, 0 absent, -1 with an exception set. Recency unchanged.
inline int cache_has(CacheCore* c, long key, PyObject* key_obj) noexcept {
    bool found;
    if (find_slot(c, slot_key(key), key_obj, &found) < 0) {
        trace("quartz_kit.recency_map.cache_has");
        return -1;
    }
    return found ? 1 : 0;
}

// FUNC_SUCCESS; FUNC_FAILURE when memory or a free node is lacking (cache
// unchanged); -1 with an exception set when a key comparison raised (cache
// unchanged). FUNC_FAILURE is -1 too: callers look for a pending exception.
inline Py_ssize_t cache_set(CacheCore* c, long key, PyObject* key_obj, PyObject* value) noexcept {
    key = slot_key(key);
    bool found;
    Py_ssize_t idx = find_slot(c, key, key_obj, &found);
    if (idx < 0) {
        trace("quartz_kit.recency_map.cache_set");
        return -1;
    }
    // From here on no Python code runs until the old references are released.
    if (found) {
        CacheNode* n = slot_node(c, c->slots[idx]);
        PyObject* old = n->value;
        n->value = Py_NewRef(value);
        list_move_to_end(n, c);
        Py_DECREF(old);
        return *common.FUNC_SUCCESS;
    }
    if (c->size < c->capacity) {
        if (over_load(c)) {
            if (grow_table(c) != *common.FUNC_SUCCESS) return *common.FUNC_FAILURE;
            idx = static_cast<Py_ssize_t>(find_free_slot(c, key));
        }
        CacheNode* n = node_alloc(c, key, key_obj, value);
        if (!n) return *common.FUNC_FAILURE;
        c->slots[idx] = CacheSlot{slot_tag(key), node_index(c, n)};
        list_push_tail(c, n);
        ++c->size;
        ++c->version;
        return *common.FUNC_SUCCESS;
    }
    // Evict the least recent entry and reuse its node in place. Its slot goes
    // first (the shift may move the slot found above, hence hash_set).
    CacheNode* victim = c->head;
    hash_delete(c, locate_node(c, victim));
    list_unlink(c, victim);
    PyObject* old_key = victim->key_obj;
    PyObject* old_value = victim->value;
    victim->key = key;
    victim->key_obj = Py_NewRef(key_obj);
    victim->value = Py_NewRef(value);
    hash_set(c, key, victim);
    list_push_tail(c, victim);
    ++c->version;
    Py_DECREF(old_key);
    Py_DECREF(old_value);
    return *common.FUNC_SUCCESS;
}

// Removes the entry (the removal of `delete` and of `pop`). 1 removed (the
// value's reference moves to *value, for the caller to release after the
// cache's lock), 0 absent, -1 with an exception set (cache unchanged).
inline int cache_pop(CacheCore* c, long key, PyObject* key_obj, PyObject** value) noexcept {
    key = slot_key(key);
    bool found;
    Py_ssize_t idx = find_slot(c, key, key_obj, &found);
    if (idx < 0) [[unlikely]] {
        trace("quartz_kit.recency_map.hash_get");
        return -1;
    }
    if (!found) return 0;
    CacheNode* n = slot_node(c, c->slots[idx]);
    hash_delete(c, static_cast<size_t>(idx));
    list_unlink(c, n);
    PyObject* old_key;
    node_release(c, n, &old_key, value);
    --c->size;
    ++c->version;
    Py_DECREF(old_key);
    return 1;
}

// Empties the cache, keeping capacity and slot count. The entries are
// detached first and their references released afterwards, so finalisers see
// an empty (consistent) cache; their nodes join the free list one by one as
// their references are dropped, so an insertion made meanwhile never takes a
// node that still holds references.
inline void cache_clear(CacheCore* c) noexcept {
    CacheNode* chain = c->head;
    c->head = c->tail = nullptr;
    c->size = *common.SIZE_ZERO;
    slots_init(c->slots, c->bucket_count);
    ++c->version;
    ++c->clearing;
    while (chain) {
        CacheNode* n = chain;
        chain = n->next;
        PyObject *k, *v;
        node_release(c, n, &k, &v);
        Py_DECREF(k);
        Py_DECREF(v);
    }
    // Hand nodes out in pool order again, unless a finaliser refilled the
    // cache or an outer clear is still releasing its entries.
    if (--c->clearing == 0 && c->size == 0) free_list_init(c);
}

}  // namespace qk::lru
