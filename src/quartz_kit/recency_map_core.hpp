// The operations of the native LRU cache core (create, destroy, get, set,
// remove, clear), over the slot table and the node pool, and the invariant
// checks of the debug build that every change is followed by.
#pragma once

#include "recency_map_pool.hpp"
#include "recency_map_table.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>

namespace qk::lru {

// ---------------------------------------------------------------------------
// Invariant checks of the debug build
// ---------------------------------------------------------------------------

#if defined(QK_DEBUG_ASSERTS)
// Whether `n` is a node of the pool that was handed out since creation or the
// last clear.
inline bool pool_handed_out(const CacheCore* c, const CacheNode* n) noexcept {
    for (unsigned i = 0; i < c->chunk_count; ++i) {
        const CacheNode* end = i + 1 == c->chunk_count ? c->fresh_next : c->chunks[i] + pool_chunk_nodes(c, i);
        if (n >= c->chunks[i] && n < end) return true;
    }
    return false;
}

// The whole structure: recency list, free nodes and (for tables small enough
// to scan after every change) the slots. Called after every change.
inline void check_core(const CacheCore* c) noexcept {
    QK_ASSERT(c->size <= c->capacity && c->fresh <= c->pool_nodes && c->pool_nodes <= c->capacity);
    QK_ASSERT(c->chunk_count >= 1 && c->nodes == c->chunks[0] && c->fresh_next <= c->fresh_end);
    QK_ASSERT(std::has_single_bit(c->slot_room) && c->slot_room <= c->slot_limit);
    QK_ASSERT(std::has_single_bit(c->bucket_count) && c->mask == c->bucket_count - 1);
    QK_ASSERT(std::has_single_bit(c->slot_limit) && c->slot_limit / 2 >= c->capacity);
    QK_ASSERT(c->bucket_count <= c->slot_room && c->bucket_count / 2 >= c->size);
    QK_ASSERT(std::has_single_bit(c->tag_room) && c->tag_room >= tag_room_for(c->slot_room) &&
              c->tag_room <= 2 * tag_room_for(c->slot_room));
    QK_ASSERT((c->head == nullptr) == (c->size == 0) && (c->tail == nullptr) == (c->size == 0));
    size_t live = 0;
    const CacheNode* prev = nullptr;
    for (const CacheNode* n = c->head; n; prev = n, n = n->next) {
        QK_ASSERT(pool_handed_out(c, n));
        QK_ASSERT(n->prev == prev && n->key_obj && n->value && n->key != empty_key());
        QK_ASSERT(++live <= c->size);
    }
    QK_ASSERT(prev == c->tail && live == c->size);
    size_t free_count = 0;
    for (const CacheNode* n = c->free_list; n; n = n->next) {
        QK_ASSERT(pool_handed_out(c, n));
        QK_ASSERT(!n->key_obj && !n->value);
        QK_ASSERT(++free_count <= c->capacity);
    }
    QK_ASSERT(c->size + free_count + c->detached + (c->capacity - c->fresh) == c->capacity);
    if (c->slot_room > (size_t{1} << 16)) return;
    for (size_t i = c->bucket_count; i < c->slot_room; ++i)
        QK_ASSERT(slot_is_empty(c->slots[i]) && !c->slots[i].deleted);
    for (size_t i = c->bucket_count; i < c->tag_room; ++i) QK_ASSERT(c->tags[i] == EMPTY_TAG);
    size_t live_slots = 0, tombstones = 0, empty = 0;
    for (size_t i = 0; i < c->bucket_count; ++i) {
        const CacheSlot& s = c->slots[i];
        QK_ASSERT(c->tags[i] == slot_tag(c, s));
        if (slot_is_empty(s)) {
            QK_ASSERT(!s.node && !s.deleted);
            ++empty;
        } else if (slot_is_tombstone(s)) {
            QK_ASSERT(!s.node);
            ++tombstones;
        } else {
            QK_ASSERT(s.node && s.node->key == s.key && s.node->key_obj);
            QK_ASSERT(pool_handed_out(c, s.node));
            for (size_t j = home_slot(c, s.key); j != i; j = (j + 1) & c->mask) QK_ASSERT(!slot_is_empty(c->slots[j]));
            ++live_slots;
        }
    }
    QK_ASSERT(live_slots == c->size && tombstones == c->deleted_count && empty > 0);
}
#define QK_CHECK_CORE(c) ::qk::lru::check_core(c)
#else
#define QK_CHECK_CORE(c) static_cast<void>(0)
#endif

// ---------------------------------------------------------------------------
// Cache operations. Keys given to these are native keys as computed from the
// interpreter's hash; they are remapped to slot keys here.
// ---------------------------------------------------------------------------

// Makes sure that the insertion of an absent key into a cache that is not
// full will find the memory it needs: a slot array that can hold the table it
// doubles to (see make_room) and a free node. False without memory, the cache
// then being as it was (its arrays may have grown: nothing it holds changed).
inline bool cache_reserve(CacheCore* c) noexcept {
    QK_ASSERT(c->size < c->capacity);
    if (table_must_grow(c) && c->bucket_count == c->slot_room && !slots_grow(c, c->slot_room * 2)) [[unlikely]]
        return false;
    if (!c->free_list && c->fresh_next == c->fresh_end && c->pool_nodes < c->capacity) [[unlikely]]
        return pool_grow(c);
    return true;
}

inline CacheCore* cache_create(size_t capacity) noexcept {
    if (capacity == 0 || capacity > *common.MAX_CAPACITY) capacity = *common.DEFAULT_CAPACITY;
    size_t buckets = *common.MIN_BUCKETS;
    while (buckets / 2 < capacity) buckets *= 2;  // buckets >= 2 * capacity, without overflow
    auto* c = static_cast<CacheCore*>(std::calloc(1, sizeof(CacheCore)));
    if (!c) return nullptr;
    c->head = c->tail = nullptr;
    c->size = *common.SIZE_ZERO;
    c->deleted_count = *common.SIZE_ZERO;
    c->capacity = capacity;
    c->slot_limit = buckets;
    set_table_size(c, first_table_size(buckets));
    c->slot_room = c->bucket_count;
    // Zero-filled and left so: untouched pages cost no memory (see slots_clear
    // and node_alloc).
    c->slots = static_cast<CacheSlot*>(alloc_zeroed(c->slot_room, sizeof(CacheSlot)));
    if (!c->slots) {
        std::free(c);
        return nullptr;
    }
    c->tag_room = tag_room_for(c->slot_room);
    c->tags = static_cast<uint8_t*>(alloc_zeroed(c->tag_room, 1));
    if (!c->tags) {
        free_zeroed(c->slots, c->slot_room, sizeof(CacheSlot));
        std::free(c);
        return nullptr;
    }
    const size_t first = pool_first_nodes(capacity);
    c->nodes = static_cast<CacheNode*>(alloc_array(first, sizeof(CacheNode)));
    if (!c->nodes) {
        free_zeroed(c->tags, c->tag_room, 1);
        free_zeroed(c->slots, c->slot_room, sizeof(CacheSlot));
        std::free(c);
        return nullptr;
    }
    c->chunks[0] = c->nodes;
    c->chunk_count = 1;
    c->pool_nodes = first;
    c->fresh_next = c->nodes;
    c->fresh_end = c->nodes + first;
    c->free_list = nullptr;
    c->fresh = 0;
    if (empty_key() != 0) slots_clear(c->slots, c->slot_room);
    QK_CHECK_CORE(c);
    return c;
}

// Only called when no operation can reach the cache any more (its owner has
// already let go of it), so nothing can observe it half freed.
inline void cache_destroy(CacheCore* c) noexcept {
    if (!c) return;
    for (CacheNode* n = c->head; n; n = n->next) {
        Py_CLEAR(n->key_obj);
        Py_CLEAR(n->value);
    }
    pool_release_chunks(c);
    free_zeroed(c->nodes, pool_first_nodes(c->capacity), sizeof(CacheNode));
    free_zeroed(c->tags, c->tag_room, 1);
    free_zeroed(c->slots, c->slot_room, sizeof(CacheSlot));
    std::free(c);
}

// The native memory of a cache, in bytes: the record, the slot and tag
// arrays and the node pool's chunks (for __sizeof__).
inline size_t cache_memory(const CacheCore* c) noexcept {
    return sizeof(CacheCore) + c->slot_room * sizeof(CacheSlot) + c->tag_room + c->pool_nodes * sizeof(CacheNode);
}

// 1 present (*value borrows the entry's value, now most recent), 0 absent,
// -1 with an exception set. A status rather than a null value, so that a miss
// needs no look at the thread's pending exception. Counted as a hit or a miss
// (a lookup that raised counts as neither).
template <class Key>
inline int cache_get(CacheCore* c, native_long key, Key key_obj, PyObject** value) noexcept {
    const Probe p = hash_get(c, slot_key(key), key_obj);
    if (p.index < 0) [[unlikely]] {
        add_traceback("quartz_kit.recency_map.cache_get");
        return -1;
    }
    if (!p.node) {
        ++c->misses;
        return 0;
    }
    ++c->hits;
    list_move_to_end(p.node, c);
    *value = p.node->value;
    return 1;
}

// The value of a present key without touching recency: 1 (*value borrows
// it), 0 absent, -1 with an exception set.
inline int cache_peek(CacheCore* c, native_long key, PyObject* key_obj, PyObject** value) noexcept {
    const Probe p = hash_get(c, slot_key(key), key_obj);
    if (p.index < 0) [[unlikely]]
        return -1;
    if (!p.node) return 0;
    *value = p.node->value;
    return 1;
}

// 1 present, 0 absent, -1 with an exception set. Recency unchanged.
inline int cache_has(CacheCore* c, native_long key, PyObject* key_obj) noexcept {
    const Probe p = hash_get(c, slot_key(key), key_obj);
    if (p.index < 0) [[unlikely]] {
        add_traceback("quartz_kit.recency_map.cache_has");
        return -1;
    }
    return p.node ? 1 : 0;
}

// Files an absent key, found by find_slot to belong at slot `pos` (no Python
// code having run since), as the most recent entry: a new node while the
// cache has room, else the least recent entry's node, evicting it.
// FUNC_SUCCESS, or FUNC_FAILURE when memory is lacking (cache unchanged).
inline Py_ssize_t cache_insert_absent(CacheCore* c, native_long key, PyObject* key_obj, PyObject* value,
                                      size_t pos) noexcept {
    if (c->size < c->capacity) {
        if (!cache_reserve(c)) [[unlikely]]
            return *common.FUNC_FAILURE;
        const bool rebuilt = make_room(c);
        CacheNode* n = node_alloc(c, key, key_obj, value);
        if (!n) [[unlikely]]
            return *common.FUNC_FAILURE;
        if (rebuilt)
            hash_set(c, key, n);
        else
            slot_fill(c, pos, key, n);
        list_push_tail(c, n);
        ++c->size;
        ++c->version;
        QK_CHECK_CORE(c);
        return *common.FUNC_SUCCESS;
    }
    // Evict the least recent entry and reuse its node in place. Its slot,
    // found by identity, leaves the table and the node leaves the list before
    // the load check, so that a sweep drops both. (The table is whole here:
    // size is the capacity.)
    CacheNode* victim = c->head;
    const size_t freed = hash_delete(c, locate_node(c, victim));
    list_unlink(c, victim);
    const bool swept = over_load(c, c->size + c->deleted_count);
    if (swept) [[unlikely]] {
        hash_refile(c, c->bucket_count);
    } else if (earlier_on_path(c, home_slot(c, key), freed, pos)) {
        // The removal moved entries back along the key's path and left the
        // slot `freed` free before the one found: it is now the first slot
        // there that is not live. (Every other slot before `pos` is still
        // live, and `pos` still free: entries only move into gaps.)
        pos = freed;
    }
    PyObject* old_key = victim->key_obj;
    PyObject* old_value = victim->value;
    victim->key = key;
    victim->key_obj = Py_NewRef(key_obj);
    victim->value = Py_NewRef(value);
    if (swept)
        hash_set(c, key, victim);
    else
        slot_fill(c, pos, key, victim);
    list_push_tail(c, victim);
    ++c->version;
    QK_CHECK_CORE(c);
    // The next eviction starts at the new head's slot: fetch it while the
    // caller goes on.
    qk::prefetch(&c->slots[home_slot(c, c->head->key)]);
    Py_DECREF(old_key);
    Py_DECREF(old_value);
    return *common.FUNC_SUCCESS;
}

// FUNC_SUCCESS; FUNC_FAILURE when memory or a free node is lacking (cache
// unchanged); -1 with an exception set when a key comparison raised (cache
// unchanged). FUNC_FAILURE is -1 too: callers look for a pending exception.
//
// The one probe (find_slot) both looks the key up and finds where an absent
// key goes, and runs before anything changes; no Python code runs after it
// until the old references are released.
inline Py_ssize_t cache_set(CacheCore* c, native_long key, PyObject* key_obj, PyObject* value) noexcept {
    key = slot_key(key);
    const Probe p = find_slot(c, key, key_obj);
    if (p.index < 0) [[unlikely]] {
        add_traceback("quartz_kit.recency_map.cache_set");
        return -1;
    }
    if (CacheNode* n = p.node) {
        PyObject* old = n->value;
        n->value = Py_NewRef(value);
        list_move_to_end(n, c);
        Py_DECREF(old);
        return *common.FUNC_SUCCESS;
    }
    return cache_insert_absent(c, key, key_obj, value, static_cast<size_t>(p.index));
}

// The value of a present key, now the most recent (1: *value borrows it), or
// else `dflt` filed as the key's value (0: *value is dflt); in one probe.
// FUNC_FAILURE (-1) when memory is lacking, or -1 with an exception set when
// a key comparison raised: the cache is unchanged then. Counted neither as a
// hit nor as a miss.
inline int cache_setdefault(CacheCore* c, native_long key, PyObject* key_obj, PyObject* dflt,
                            PyObject** value) noexcept {
    key = slot_key(key);
    const Probe p = find_slot(c, key, key_obj);
    if (p.index < 0) [[unlikely]] {
        add_traceback("quartz_kit.recency_map.cache_setdefault");
        return -1;
    }
    if (p.node) {
        list_move_to_end(p.node, c);
        *value = p.node->value;
        return 1;
    }
    *value = dflt;
    return cache_insert_absent(c, key, key_obj, dflt, static_cast<size_t>(p.index)) == *common.FUNC_SUCCESS ? 0 : -1;
}

// Takes the live node in slot `idx` out of the table and the list and frees
// it; its references move to *key_obj and *value, for the caller to release
// once nothing more of the cache is touched.
inline void cache_remove_at(CacheCore* c, size_t idx, PyObject** key_obj, PyObject** value) noexcept {
    CacheNode* n = c->slots[idx].node;
    hash_delete(c, idx);
    list_unlink(c, n);
    node_release(c, n, key_obj, value);
    --c->size;
    ++c->version;
    QK_CHECK_CORE(c);
}

// Removes the entry (the removal of `delete` and of `pop`). 1 removed (the
// value's reference moves to *value, for the caller to release after the
// cache's lock), 0 absent, -1 with an exception set (cache unchanged).
inline int cache_pop(CacheCore* c, native_long key, PyObject* key_obj, PyObject** value) noexcept {
    const Probe p = hash_get(c, slot_key(key), key_obj);
    if (p.index < 0) [[unlikely]]
        return -1;
    if (!p.node) return 0;
    PyObject* old_key;
    cache_remove_at(c, static_cast<size_t>(p.index), &old_key, value);
    Py_DECREF(old_key);
    return 1;
}

// Removes the least recently used entry, handing both its references to the
// caller. False when the cache is empty.
inline bool cache_pop_oldest(CacheCore* c, PyObject** key_obj, PyObject** value) noexcept {
    if (!c->head) return false;
    cache_remove_at(c, locate_node(c, c->head), key_obj, value);
    return true;
}

// Every slot empty and the table back to its first size, as after creation.
// A grown slot array is given back for a new one of the first size (kept,
// emptied, when there is no memory for that): its memory and address space
// go back to the system.
inline void table_clear(CacheCore* c) noexcept {
    c->deleted_count = *common.SIZE_ZERO;
    const size_t first = first_table_size(c->slot_limit);
    CacheSlot* fresh = c->slot_room > first ? static_cast<CacheSlot*>(alloc_zeroed(first, sizeof(CacheSlot))) : nullptr;
    if (fresh) {
        free_zeroed(c->slots, c->slot_room, sizeof(CacheSlot));
        c->slots = fresh;
        c->slot_room = first;
        if (empty_key() != 0) slots_clear(c->slots, first);
    } else {
        slots_clear(c->slots, c->bucket_count);
    }
    // The tags follow the slots (never fewer than they need).
    const size_t tag_room = tag_room_for(c->slot_room);
    uint8_t* fresh_tags = c->tag_room > tag_room ? static_cast<uint8_t*>(alloc_zeroed(tag_room, 1)) : nullptr;
    if (fresh_tags) {
        free_zeroed(c->tags, c->tag_room, 1);
        c->tags = fresh_tags;
        c->tag_room = tag_room;
    } else {
        tags_clear(c->tags, c->bucket_count);
    }
    set_table_size(c, first);
}

// The state right after creation: no entry, every slot empty, every node
// never used, the pool back to its first chunk.
inline void cache_reset(CacheCore* c) noexcept {
    c->head = c->tail = nullptr;
    c->size = *common.SIZE_ZERO;
    c->hits = c->misses = 0;
    table_clear(c);
    pool_release_chunks(c);
    c->free_list = nullptr;
    c->fresh = 0;
    ++c->version;
}

// Empties the cache without a side array: the entries are detached first and
// released afterwards, their nodes joining the free list one by one, so that
// an insertion made meanwhile by a finaliser never takes a node that still
// holds references (but may find no free node at all).
QK_COLD inline void cache_clear_in_place(CacheCore* c) noexcept {
    CacheNode* chain = c->head;
    c->detached += c->size;
    c->head = c->tail = nullptr;
    c->size = *common.SIZE_ZERO;
    c->hits = c->misses = 0;
    table_clear(c);
    ++c->version;
    QK_CHECK_CORE(c);
    ++c->clearing;
    while (chain) {
        CacheNode* n = chain;
        chain = n->next;
        PyObject *k, *v;
        node_release(c, n, &k, &v);
        --c->detached;
        Py_DECREF(k);
        Py_DECREF(v);
    }
    --c->clearing;
}

// Empties the cache, keeping capacity and slot count. The cache reaches its
// final empty state (every slot empty, every node free) before the first
// reference is released: releasing runs finalisers, which may use the cache
// and must find all of it available. The references wait in a side array
// meanwhile; without memory for one, the cache is emptied in place, as it is
// when a finaliser clears it while a clear releases references (an in-place
// clear still walks nodes, whose chunks must stay).
inline void cache_clear(CacheCore* c) noexcept {
    if (c->clearing > 0) [[unlikely]] {
        cache_clear_in_place(c);
        return;
    }
    const size_t count = c->size * 2;  // size <= MAX_CAPACITY, whose double fits
    PyObject** refs = nullptr;
    size_t bytes;
    if (count != 0 && (qk::mul_overflow(count, sizeof(PyObject*), &bytes) ||
                       !(refs = static_cast<PyObject**>(std::malloc(bytes))))) [[unlikely]] {
        cache_clear_in_place(c);
        return;
    }
    size_t i = 0;
    for (CacheNode* n = c->head; n; n = n->next) {
        refs[i++] = n->key_obj;
        refs[i++] = n->value;
    }
    cache_reset(c);
    QK_CHECK_CORE(c);
    ++c->clearing;
    for (i = 0; i < count; ++i) Py_DECREF(refs[i]);
    --c->clearing;
    std::free(refs);
}

}  // namespace qk::lru
