// The records of the native LRU cache core: the node, the slot and the cache
// record, with the invariants of every field.
//
// The core is plain memory: an open-addressing slot table (linear probing,
// power-of-two size; a removal moves the entries behind it back, or leaves a
// tombstone past a long run; rebuilt when live entries plus tombstones pass
// the load threshold; a side array of one-byte tags, one per slot, read
// before the slots) indexing a fixed pool of nodes, which are threaded on a
// doubly linked recency list (live) or a free list (free). It calls the
// interpreter only to compare key objects whose native keys match and that
// are not primitives it can compare itself, and to take and release
// references.
//
// Memory follows use, in address space as in resident memory: the slot array
// holds the table, which grows with the entries (see cache_reserve and
// make_room), and the node pool is a few chunks, each as large as all before
// it, added as the entries need them; nothing is sized for the capacity
// before entries fill it. Both come from zero-filled allocations that are
// never written as a whole (a zero-filled slot is empty: EMPTY_KEY is 0), and
// clearing gives them back; so an empty cache takes almost no memory whatever
// its capacity, a large one little used only what its entries need, and
// creating, clearing and destroying one costs microseconds. A growth that
// finds no memory fails the insertion that needed it and changes nothing.
// Large arrays are on huge pages past their first one (see make_room and
// pool_grow).
//
// Reentrancy: a key comparison may run arbitrary Python code, which may use
// this very cache (not supported, but it must not corrupt memory, crash or
// hang). Every operation therefore does all its comparisons in one probe
// before it changes anything, the probe restarts (a bounded number of times)
// when the table changed under a comparison, and references are released
// only after the structure is consistent again.
#pragma once

#include "frame.hpp"

#include <cstdint>
#include <cstdlib>

namespace qk::lru {

inline native_long empty_key() noexcept { return *common.EMPTY_KEY; }

struct CacheNode {
    native_long key;    // native key of the entry (already remapped away from EMPTY_KEY); stale when free
    PyObject* key_obj;  // strong reference while live; null on the free list; stale past `fresh`
    PyObject* value;    // strong reference while live; null on the free list; stale past `fresh`
    CacheNode* prev;    // toward head (less recent); null at head; meaningless while free
    CacheNode* next;    // toward tail (more recent), null at tail; while free: next free node or null
};

// A slot is empty (key == EMPTY_KEY, node null, deleted FALSE), live (key is
// the entry's slot key, node its node, deleted FALSE) or a tombstone (deleted
// TRUE, node null, key that of the removed entry). Emptiness is read from
// `key` alone, tombstones from `deleted` alone.
struct CacheSlot {
    native_long key;  // EMPTY_KEY in a slot unused since the array was (re)initialised; else a slot key
    CacheNode* node;  // the live entry's node; null in empty slots and tombstones
    int32_t deleted;  // TRUE in a tombstone, FALSE otherwise
};

// The tag of a slot: a byte summing up its state, kept beside the slot in
// a side array 24 times smaller than the slots, so that a lookup reads the
// tags of its probe path 16 at a time and touches a slot only when its tag
// matches (see probe). Empty slots are EMPTY_TAG (0, so that a zero-filled
// tag array is all empty), tombstones TOMBSTONE_TAG, live slots a tag of
// their key with the high bit set (see key_home).
inline constexpr uint8_t EMPTY_TAG = 0;
inline constexpr uint8_t TOMBSTONE_TAG = 1;
inline constexpr uint8_t LIVE_TAG_BIT = 0x80;

// Tags are read in groups of this many: the tag array never holds fewer.
inline constexpr size_t TAG_GROUP = 16;

// The node pool is at most this many chunks (see pool_next_chunk_nodes).
inline constexpr unsigned MAX_POOL_CHUNKS = 64;

struct CacheCore {
    CacheNode* head;       // least recently used live node; null iff size == 0
    CacheNode* tail;       // most recently used live node; null iff size == 0
    CacheSlot* slots;      // slot_room slots (alloc_zeroed), of which the table is the first
                           // bucket_count; at least one of those always empty; along the probe path of
                           // every live entry no empty slot lies between its home slot and it; every slot
                           // past bucket_count empty
    size_t bucket_count;   // the table's slots: power of two, MIN_BUCKETS .. slot_room, >= 2 * size;
                           // grows by doubling, back to first_table_size(slot_limit) by a clear
    size_t mask;           // bucket_count - 1
    size_t size;           // live nodes == live slots == capacity - free nodes (free list + never used) - detached
    size_t capacity;       // pool size, fixed at creation, 1 .. MAX_CAPACITY
    size_t deleted_count;  // tombstones in slots; the load rule keeps size + deleted_count at most one
                           // past the load threshold, which leaves slots empty
    CacheNode* nodes;      // the pool's first chunk (== chunks[0])
    CacheNode* free_list;  // released nodes, chained through next, handed out first; null when none
    unsigned home_shift;   // 64 - log2(bucket_count) (home_slot)
    size_t block_mask;     // mask without its low RUN_BITS bits (home_slot)
    size_t offset_mask;    // mask's low RUN_BITS bits (home_slot)
    uint8_t* tags;         // tag_room tags (alloc_zeroed), one per slot: tags[i] is slot_tag(c, slots[i])
                           // for i < bucket_count (see EMPTY_TAG), EMPTY_TAG past it
    // Bumped by every change to the slots or nodes; a probe that ran Python
    // code restarts when it changed meanwhile.
    uint64_t version;
    uint64_t hits;          // lookups of get and [] that found their key (cache_get, or a TTLCache's own
                            // get), since creation, the last clear or the owner's reset_stats
    uint64_t misses;        // lookups of get and [] that did not (kept beside what a get reads anyway)
    size_t fresh;           // nodes handed out from the chunks since creation or the last clear: all of
                            // the chunks before fresh_next's, and those before it in its chunk
    size_t slot_limit;      // the largest table: power of two, >= 2 * capacity and >= MIN_BUCKETS; fixed
    int32_t comparing;      // key comparisons in progress (the core must not be freed meanwhile)
    int32_t clearing;       // cache_clear calls releasing references (the core must not be freed meanwhile)
    size_t slot_room;       // slots allocated: power of two, bucket_count .. slot_limit
    size_t tag_room;        // tags allocated: power of two, max(slot_room, TAG_GROUP) .. 2 * that (a
                            // growth whose slots found no memory leaves the tags grown)
    CacheNode* fresh_next;  // the next node never handed out, in the last chunk; == fresh_end when none
    CacheNode* fresh_end;   // the end of the last chunk
    size_t pool_nodes;      // nodes in the chunks: fresh .. capacity
    unsigned chunk_count;   // chunks allocated: 1 .. MAX_POOL_CHUNKS
    size_t detached;        // nodes taken out by an in-place clear and not yet back on the free list
    CacheNode* chunks[MAX_POOL_CHUNKS];  // the pool's chunks (alloc_array, nodes written as they are handed
                                         // out): chunk i holds pool_chunk_nodes(c, i) nodes
};

}  // namespace qk::lru
