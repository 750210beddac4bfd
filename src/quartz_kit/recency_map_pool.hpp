// The node pool of the LRU cache core (chunks added as the entries need
// them, nodes handed out and taken back) and the recency list through its
// live nodes.
#pragma once

#include "recency_map_records.hpp"

#include <bit>

namespace qk::lru {

// Nodes in the pool's first chunk, allocated with the cache. Each chunk
// after it holds as many nodes as all before it (the last one what is left
// of the capacity), so the pool doubles as it grows: at most twice what the
// entries use, and a few chunks even for the largest capacity.
inline constexpr size_t FIRST_POOL_NODES = 256;

inline size_t pool_first_nodes(size_t capacity) noexcept {
    return capacity < FIRST_POOL_NODES ? capacity : FIRST_POOL_NODES;
}

// The size of the chunk that follows chunks holding `pooled` nodes.
inline size_t pool_next_chunk_nodes(size_t capacity, size_t pooled, unsigned chunk) noexcept {
    const size_t rest = capacity - pooled;
    return chunk + 1 == MAX_POOL_CHUNKS || rest < pooled ? rest : pooled;
}

// The nodes of chunk i, as pool_grow sized it.
inline size_t pool_chunk_nodes(const CacheCore* c, unsigned i) noexcept {
    size_t pooled = pool_first_nodes(c->capacity);
    if (i == 0) return pooled;
    for (unsigned j = 1; j < i; ++j) pooled += pool_next_chunk_nodes(c->capacity, pooled, j);
    return pool_next_chunk_nodes(c->capacity, pooled, i);
}

// The position in the pool of chunk i's first node: 0, then the first
// chunk's size doubling (each chunk as large as all before it; only the last
// one may be smaller, which moves no start).
inline size_t pool_chunk_start(const CacheCore* c, unsigned i) noexcept {
    return i == 0 ? 0 : pool_first_nodes(c->capacity) << (i - 1);
}

// A node's position in the pool (0 .. pool_nodes - 1): stable for as long as
// the cache keeps its chunks, and dense, so that side arrays can be indexed
// by it. The last chunks hold most nodes: they are looked at first. Addresses
// are compared as integers, the chunks being separate allocations.
inline size_t pool_node_index(const CacheCore* c, const CacheNode* n) noexcept {
    const uintptr_t at = reinterpret_cast<uintptr_t>(n);
    size_t end = c->pool_nodes;
    for (unsigned i = c->chunk_count - 1;; --i) {
        const size_t start = pool_chunk_start(c, i);
        const uintptr_t offset = at - reinterpret_cast<uintptr_t>(c->chunks[i]);
        if (offset < (end - start) * sizeof(CacheNode)) return start + offset / sizeof(CacheNode);
        QK_ASSERT(i > 0);
        end = start;
    }
}

// The node at position `index` of the pool (below pool_nodes).
inline CacheNode* pool_node_at(CacheCore* c, size_t index) noexcept {
    QK_ASSERT(index < c->pool_nodes);
    if (index < FIRST_POOL_NODES) return c->nodes + index;
    // Past the first chunk, which then holds FIRST_POOL_NODES: chunk i >= 1
    // starts at FIRST_POOL_NODES << (i - 1).
    const auto i = static_cast<unsigned>(std::bit_width(index / FIRST_POOL_NODES));
    return c->chunks[i] + (index - (FIRST_POOL_NODES << (i - 1)));
}

inline void list_unlink(CacheCore* c, CacheNode* n) noexcept {
    QK_ASSERT(n->key_obj && (n->prev ? n->prev->next == n : c->head == n));
    if (n->prev)
        n->prev->next = n->next;
    else
        c->head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        c->tail = n->prev;
    n->prev = n->next = nullptr;
}

inline void list_push_tail(CacheCore* c, CacheNode* n) noexcept {
    n->prev = c->tail;
    n->next = nullptr;
    if (c->tail)
        c->tail->next = n;
    else
        c->head = n;
    c->tail = n;
}

inline void list_move_to_end(CacheNode* n, CacheCore* c) noexcept {
    if (n == c->tail) return;
    list_unlink(c, n);
    list_push_tail(c, n);
}

// Adds the pool's next chunk, from which nodes are then handed out. Its
// nodes stay where they are for as long as the cache keeps them: nothing is
// moved, so no node pointer changes. A mapped chunk is on huge pages once the
// nodes handed out fill a huge page (a small cache, or one refilled with a few
// entries after a clear, takes little memory): it is filled from its start,
// so they cost at most one partly used huge page. False without memory.
QK_NOINLINE inline bool pool_grow(CacheCore* c) noexcept {
    QK_ASSERT(c->fresh_next == c->fresh_end && c->pool_nodes < c->capacity && c->chunk_count < MAX_POOL_CHUNKS);
    const size_t count = pool_next_chunk_nodes(c->capacity, c->pool_nodes, c->chunk_count);
    auto* chunk = static_cast<CacheNode*>(alloc_array(count, sizeof(CacheNode)));
    if (!chunk) return false;
    if (c->fresh * sizeof(CacheNode) >= HUGE_PAGE_SIZE) advise_huge_array(chunk, count, sizeof(CacheNode));
    c->chunks[c->chunk_count++] = chunk;
    c->pool_nodes += count;
    c->fresh_next = chunk;
    c->fresh_end = chunk + count;
    return true;
}

// A free node: the last one released, else the next one never used (so nodes
// come in pool order after creation and after a clear, and the pool's pages
// are touched only as the cache fills); null when there is none (every node
// live, or the next chunk not yet added: see cache_reserve).
inline CacheNode* node_alloc(CacheCore* c, native_long key, PyObject* key_obj, PyObject* value) noexcept {
    CacheNode* n = c->free_list;
    if (n) {
        c->free_list = n->next;
    } else if (c->fresh_next != c->fresh_end) {
        n = c->fresh_next++;
        ++c->fresh;
    } else {
        return nullptr;
    }
    QK_ASSERT(n == c->fresh_next - 1 || (!n->key_obj && !n->value));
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

// Frees the pool's chunks after the first.
inline void pool_release_chunks(CacheCore* c) noexcept {
    while (c->chunk_count > 1) {
        --c->chunk_count;
        free_zeroed(c->chunks[c->chunk_count], pool_chunk_nodes(c, c->chunk_count), sizeof(CacheNode));
        c->chunks[c->chunk_count] = nullptr;
    }
    c->pool_nodes = pool_first_nodes(c->capacity);
    c->fresh_next = c->nodes;
    c->fresh_end = c->nodes + c->pool_nodes;
}

}  // namespace qk::lru
