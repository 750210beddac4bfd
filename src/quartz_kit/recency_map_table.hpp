// The slot table of the LRU cache core: home slots, the probe shared by
// lookups and insertions, filing and removal of slots, refiling, and the
// growth of the slot array.
#pragma once

#include "recency_map_keys.hpp"

#include <bit>

namespace qk::lru {

// 2**64 divided by the golden ratio: multiplying by it spreads every bit of
// a number over the high bits of the product (Fibonacci hashing).
inline constexpr uint64_t FIBONACCI = 0x9E3779B97F4A7C15u;

// Keys are placed in runs of 2**RUN_BITS consecutive values (see home_slot).
inline constexpr unsigned RUN_BITS = 4;

// The home slot of a slot key. The key's run (all but its low four bits,
// upper half folded in) is multiplied by FIBONACCI; the top bits of the
// product choose a block of 16 slots, and the key's low bits, XORed with
// other bits of the product, its slot in the block. So, against the key's
// low bits alone as the home slot (figures in docs/design.md, recency_map):
// - keys that differ only in some bits (strides of a power of two, multiples
//   of 4096, object addresses) spread over the table instead of piling onto
//   a few slots;
// - consecutive keys (ints hash to themselves) stay together within a block,
//   so reading them in order touches memory in order, yet form no run longer
//   than a block for the lookups of other keys to walk;
// - the mixing costs a few instructions per lookup.
// The key is taken as unsigned at the native long's width, for 32- and 64-bit
// native longs alike.
//
// The key's tag (see EMPTY_TAG) comes with it: seven bits of the product
// below those the home slot takes, XORed with the key's low bits so that the
// keys of one run, which share the product and a block, get different tags.
// It does not depend on the table size, so an entry keeps its tag when it
// moves.
struct Home {
    size_t slot;
    uint8_t tag;
};

QK_ALWAYS_INLINE Home key_home(const CacheCore* c, native_long key) noexcept {
    const uint64_t k = static_cast<native_ulong>(key);
    uint64_t run = k >> RUN_BITS;
    run ^= run >> 32;
    const uint64_t mixed = run * FIBONACCI;
    const size_t home = (static_cast<size_t>(mixed >> c->home_shift) & c->block_mask) |
                        (static_cast<size_t>(k ^ (mixed >> 32)) & c->offset_mask);
    QK_ASSERT(home < c->bucket_count);
    return Home{home, static_cast<uint8_t>((k ^ (mixed >> 25)) | LIVE_TAG_BIT)};
}

inline size_t home_slot(const CacheCore* c, native_long key) noexcept { return key_home(c, key).slot; }

inline uint8_t key_tag(const CacheCore* c, native_long key) noexcept { return key_home(c, key).tag; }

// Sets the slot count (a power of two) and what home_slot derives from it.
inline void set_table_size(CacheCore* c, size_t count) noexcept {
    constexpr size_t run_mask = (size_t{1} << RUN_BITS) - 1;
    c->bucket_count = count;
    c->mask = count - 1;
    c->home_shift = 64 - static_cast<unsigned>(std::countr_zero(count));
    c->block_mask = c->mask & ~run_mask;
    c->offset_mask = c->mask & run_mask;
}

inline bool slot_is_empty(const CacheSlot& s) noexcept { return s.key == empty_key(); }
inline bool slot_is_tombstone(const CacheSlot& s) noexcept { return s.deleted != *common.FALSE; }
inline bool slot_is_live(const CacheSlot& s) noexcept { return !slot_is_empty(s) && !slot_is_tombstone(s); }

// The tag a slot's state calls for (see EMPTY_TAG).
inline uint8_t slot_tag(const CacheCore* c, const CacheSlot& s) noexcept {
    if (slot_is_empty(s)) return EMPTY_TAG;
    return slot_is_tombstone(s) ? TOMBSTONE_TAG : key_tag(c, s.key);
}

// The tags of the first `count` slots made EMPTY_TAG, as slots_clear makes
// the slots empty.
inline void tags_clear(uint8_t* tags, size_t count, bool keep_pages = false) noexcept {
    if (keep_pages)
        std::memset(tags, EMPTY_TAG, count);
    else
        zero_array(tags, count, 1);
}

// The tags allocated for `slot_room` slots.
inline size_t tag_room_for(size_t slot_room) noexcept { return slot_room < TAG_GROUP ? TAG_GROUP : slot_room; }

// Makes every slot empty. A zero-filled slot already is one when EMPTY_KEY
// is 0. With `keep_pages` the array is written (its pages are about to be
// used again); otherwise large arrays give their pages back.
inline void slots_clear(CacheSlot* slots, size_t count, bool keep_pages = false) noexcept {
    if (empty_key() == 0) {
        if (keep_pages)
            std::memset(static_cast<void*>(slots), 0, count * sizeof(CacheSlot));
        else
            zero_array(slots, count, sizeof(CacheSlot));
        return;
    }
    const CacheSlot empty{empty_key(), nullptr, *common.FALSE};
    for (size_t i = *common.SIZE_ZERO; i < count; ++i) slots[i] = empty;
}

// The table of a cache whose slot array is larger than this starts as a
// prefix of that many slots (96 KiB) and doubles as entries come (see
// make_room). Keys land on slots at random: a table sized for the capacity
// would take a page of memory for nearly every entry (100,000 str keys in an
// LRUCache(2**24) touched 100,000 pages, 400 MB), a prefix at most half full
// only the pages its entries fill. Smaller caches get their whole array from
// the start, which is a few pages: growing it would save them nothing.
inline constexpr size_t FIRST_TABLE_SLOTS = size_t{1} << 12;

inline size_t first_table_size(size_t slot_limit) noexcept {
    return slot_limit < FIRST_TABLE_SLOTS ? slot_limit : FIRST_TABLE_SLOTS;
}

// Tables with fewer slots than this (768 KiB of them) are taken to stay in
// the caches.
inline constexpr size_t SMALL_TABLE = size_t{1} << 15;

// Where a probe ended: the slot index and the node found there (null when the
// key is absent: the index is then where it would be written), or index -1
// with an exception set.
struct Probe {
    Py_ssize_t index;
    CacheNode* node;
};

// The probe shared by find_slot and hash_get. Finds the live slot holding
// `key` (a slot key), or, when it is absent, where it would be written: with
// WritePos the first tombstone on its probe path, else the empty slot ending
// the path; without WritePos only whether it is absent matters. The path
// starts with the home slot, where most present keys are, decided by its tag
// (probe, inlined into every lookup: an empty home slot ends a search without
// a slot read). Lookups go on with the tags of the path, a group at a time
// (probe_tags); insertions, which write a slot anyway, and lookups in tables
// smaller than a group with the next four slots together, where most other
// searches end, told apart without a branch per slot (which would be
// mispredicted on the irregular path lengths), then slot by slot (probe_on,
// out of line, so that the first steps keep few registers). A comparison
// that ran Python code which changed the table starts the probe again, slot
// by slot. Key is the key object, or for a lookup a KeyTest (compare_keys and
// primitive_equal take either).
template <bool WritePos, class Key>
QK_NOINLINE inline Probe probe_on(CacheCore* c, native_long key, Key key_obj, size_t idx, Seen seen,
                                  bool home_tombstone) noexcept {
    const size_t not_set = *common.SIZE_NOT_SET;
    const native_long empty = empty_key();
    unsigned restarts = 0;
    CacheSlot* slots = c->slots;
    size_t mask = c->mask;
    size_t first_tombstone = WritePos && home_tombstone ? idx : not_set;
    size_t visited = 1;
    if (seen != Seen::other) [[unlikely]]
        goto interrupted;
    goto after_home;
restart:
    slots = c->slots;
    mask = c->mask;
    idx = home_slot(c, key);
    first_tombstone = not_set;
    visited = 1;
    {
        const CacheSlot& s = slots[idx];
        if (s.key == key && !s.deleted) {
            CacheNode* node = s.node;
            seen = compare_keys(c, node->key_obj, key_obj);
            if (seen == Seen::same) return Probe{static_cast<Py_ssize_t>(idx), node};
            if (seen != Seen::other) goto interrupted;
        } else if (s.key == empty) {
            return Probe{static_cast<Py_ssize_t>(idx), nullptr};
        } else if (WritePos && s.deleted) {
            first_tombstone = idx;
        }
    }
after_home:
    idx = (idx + 1) & mask;
    // Insertions into a table larger than the caches skip the group: there
    // the extra cache lines cost them more than the branches.
    if ((!WritePos || mask < SMALL_TABLE) && idx + 3 <= mask) [[likely]] {
        const CacheSlot* g = slots + idx;
        unsigned match = 0, free = 0, tomb = 0;
        for (unsigned j = 0; j < 4; ++j) {
            match |= static_cast<unsigned>(g[j].key == key) << j;
            free |= static_cast<unsigned>(g[j].key == empty) << j;
            tomb |= static_cast<unsigned>(g[j].deleted != 0) << j;
        }
        const unsigned before_free = (free & -free) - 1;  // the slots before the first empty one
        for (unsigned candidates = match & ~tomb & before_free; candidates != 0; candidates &= candidates - 1) {
            const unsigned j = static_cast<unsigned>(std::countr_zero(candidates));
            CacheNode* node = g[j].node;
            seen = compare_keys(c, node->key_obj, key_obj);
            if (seen == Seen::same) [[likely]]
                return Probe{static_cast<Py_ssize_t>(idx + j), node};
            if (seen != Seen::other) [[unlikely]]
                goto interrupted;
        }
        if (WritePos && first_tombstone == not_set && (tomb & before_free) != 0)
            first_tombstone = idx + static_cast<size_t>(std::countr_zero(tomb & before_free));
        if (free != 0) [[likely]] {
            idx += static_cast<size_t>(std::countr_zero(free));
            return Probe{static_cast<Py_ssize_t>(WritePos && first_tombstone != not_set ? first_tombstone : idx),
                         nullptr};
        }
        idx = (idx + 4) & mask;
        visited += 4;
    }
    for (; visited <= mask; ++visited, idx = (idx + 1) & mask) {
        const CacheSlot& s = slots[idx];
        if (s.key == key) {
            if (!s.deleted) [[likely]] {
                CacheNode* node = s.node;
                seen = compare_keys(c, node->key_obj, key_obj);
                if (seen == Seen::same) [[likely]]
                    return Probe{static_cast<Py_ssize_t>(idx), node};
                if (seen != Seen::other) [[unlikely]]
                    goto interrupted;
                continue;
            }
        } else if (s.key == empty) {
            return Probe{static_cast<Py_ssize_t>(WritePos && first_tombstone != not_set ? first_tombstone : idx),
                         nullptr};
        }
        if (WritePos && s.deleted && first_tombstone == not_set) first_tombstone = idx;
    }
    // No empty slot (which the load rule rules out): the key is absent all the
    // same, and a tombstone may take it; a live slot is never handed out.
    if (!WritePos) return Probe{0, nullptr};
    if (first_tombstone != not_set) return Probe{static_cast<Py_ssize_t>(first_tombstone), nullptr};
    PyErr_SetString(PyExc_RuntimeError, "LRU cache slot table is full");
    return Probe{-1, nullptr};
interrupted:
    // Python code ran in a comparison: it raised, or changed the table, so
    // that what was seen of it may be stale.
    if (seen == Seen::changed) {
        if (++restarts <= MAX_PROBE_RESTARTS) goto restart;
        raise_mutated_during_lookup();
    }
    return Probe{-1, nullptr};
}

// A lookup's probe past the home slot, by the tags: the rest of the home
// slot's block, then whole blocks, each group of tags told apart in one
// compare (see match16); a slot is read only where its tag matches, and the
// search ends at the first empty tag. Tables smaller than a group are left
// to probe_on.
template <class Key>
QK_NOINLINE inline Probe probe_tags(CacheCore* c, native_long key, Key key_obj, Home h) noexcept {
    constexpr uint32_t group_bits = (uint32_t{1} << TAG_GROUP) - 1;
    const uint8_t* const tags = c->tags;
    const size_t mask = c->mask;
    QK_ASSERT(mask >= TAG_GROUP - 1);
    size_t block = h.slot & ~(TAG_GROUP - 1);
    uint32_t ahead = (group_bits << ((h.slot & (TAG_GROUP - 1)) + 1)) & group_bits;
    // One block more than the table holds: the last is the home slot's block
    // again, whose slots before the home slot end the path.
    for (size_t blocks = 0; blocks <= (mask + 1) / TAG_GROUP; ++blocks) {
        const uint32_t free = match16(tags + block, EMPTY_TAG) & ahead;
        uint32_t candidates = match16(tags + block, h.tag) & ahead & ((free & -free) - 1);
        for (; candidates != 0; candidates &= candidates - 1) {
            const size_t idx = block + static_cast<size_t>(std::countr_zero(candidates));
            const CacheSlot& s = c->slots[idx];
            if (s.key != key) continue;
            CacheNode* node = s.node;
            const Seen seen = compare_keys(c, node->key_obj, key_obj);
            if (seen == Seen::same) [[likely]]
                return Probe{static_cast<Py_ssize_t>(idx), node};
            if (seen != Seen::other) [[unlikely]]
                return probe_on<false>(c, key, key_obj, idx, seen, false);
        }
        if (free != 0) [[likely]]
            return Probe{static_cast<Py_ssize_t>(block + static_cast<size_t>(std::countr_zero(free))), nullptr};
        block = (block + TAG_GROUP) & mask;
        ahead = group_bits;
    }
    return Probe{0, nullptr};  // no empty slot, which the load rule rules out
}

template <bool WritePos, class Key>
QK_ALWAYS_INLINE Probe probe(CacheCore* c, native_long key, Key key_obj) noexcept {
    const Home h = key_home(c, key);
    const size_t idx = h.slot;
    const uint8_t tag = c->tags[idx];
    Seen seen = Seen::other;
    if (tag == h.tag) [[likely]] {
        const CacheSlot& s = c->slots[idx];
        if (s.key == key) [[likely]] {
            CacheNode* node = s.node;
            seen = compare_keys(c, node->key_obj, key_obj);
            if (seen == Seen::same) [[likely]]
                return Probe{static_cast<Py_ssize_t>(idx), node};
            // (`s` is not read again: Python code run by the comparison may
            // have moved or freed the slot array.)
            if (seen != Seen::other) [[unlikely]]
                return probe_on<WritePos>(c, key, key_obj, idx, seen, false);
        }
    } else if (tag == EMPTY_TAG) {
        return Probe{static_cast<Py_ssize_t>(idx), nullptr};
    }
    if (!WritePos && c->mask >= TAG_GROUP - 1) return probe_tags(c, key, key_obj, h);
    return probe_on<WritePos>(c, key, key_obj, idx, seen, WritePos && tag == TOMBSTONE_TAG);
}

// Looks `key` up for an operation that may insert it: its live slot and node,
// or (node null) the slot where it is to be written: the first tombstone on
// its probe path, else the empty slot ending it. Index -1 with an exception
// set when a comparison raised.
inline Probe find_slot(CacheCore* c, native_long key, PyObject* key_obj) noexcept {
    Probe p = probe<true>(c, key, key_obj);
    if (p.index < 0) [[unlikely]]
        add_traceback("quartz_kit.recency_map.find_slot");
    return p;
}

// Looks `key` up, skipping tombstones: its live slot and node, or a null
// node. Index -1 with an exception set when a comparison raised. (The slot
// too, so that a removal can take out the very slot it found.)
template <class Key>
QK_ALWAYS_INLINE Probe hash_get(CacheCore* c, native_long key, Key key_obj) noexcept {
    Probe p = probe<false>(c, key, key_obj);
    if (p.index < 0) [[unlikely]]
        add_traceback("quartz_kit.recency_map.hash_get");
    return p;
}

// Fills the slot at `idx`, which is not live, with a live entry.
inline void slot_fill(CacheCore* c, size_t idx, native_long key, CacheNode* node) noexcept {
    CacheSlot& s = c->slots[idx];
    QK_ASSERT(!slot_is_live(s) && key != empty_key() && node->key == key);
    if (slot_is_tombstone(s)) --c->deleted_count;
    s = CacheSlot{key, node, *common.FALSE};
    c->tags[idx] = key_tag(c, key);
}

// Files `node` under `key` in the first slot on the key's probe path that is
// not live: where find_slot would put it. No key objects are compared: the
// caller knows the key is absent (it has just probed for it, and no Python
// code ran since). Used where a refiling moved the slot find_slot gave.
inline void hash_set(CacheCore* c, native_long key, CacheNode* node) noexcept {
    size_t idx = home_slot(c, key);
    while ((c->tags[idx] & LIVE_TAG_BIT) != 0) idx = (idx + 1) & c->mask;
    slot_fill(c, idx, key, node);
}

// The live slot of a node, found by identity: no key comparison needed.
inline size_t locate_node(const CacheCore* c, const CacheNode* node) noexcept {
    size_t idx = home_slot(c, node->key);
    while (c->slots[idx].node != node) {
        QK_ASSERT(!slot_is_empty(c->slots[idx]));
        idx = (idx + 1) & c->mask;
    }
    return idx;
}

// True when slot `a` comes before slot `b` on the probe path of a key whose
// home slot is `home`.
inline bool earlier_on_path(const CacheCore* c, size_t home, size_t a, size_t b) noexcept {
    return ((a - home) & c->mask) < ((b - home) & c->mask);
}

// How far past a removed slot hash_delete looks for entries to move back.
inline constexpr unsigned SHIFT_WINDOW = 32;

// Takes the live slot at `idx` (found by hash_get, find_slot or locate_node)
// out of the table. Instead of leaving a tombstone, the entries after it on
// its run move back into the gap where their probe path crosses it (each one
// still sits on its path, after no empty slot), and the last gap becomes
// empty: so removals and evictions leave no tombstones behind, and churn
// needs no sweeping rebuilds (which, with tombstones, came every few dozen
// evictions of a small cache). A run that goes on past
// SHIFT_WINDOW slots (keys crowding on one hash) keeps the cost constant:
// its last gap becomes a tombstone, which keeps the paths through it whole.
// Returns the slot left free (empty or tombstone): the only slot that stopped
// being live. No key objects are compared.
inline size_t hash_delete(CacheCore* c, size_t idx) noexcept {
    CacheSlot* const slots = c->slots;
    uint8_t* const tags = c->tags;
    const size_t mask = c->mask;
    QK_ASSERT(slot_is_live(slots[idx]) && slots[idx].node);
    ++c->version;
    size_t gap = idx;
    size_t j = idx;
    for (unsigned step = 0; step < SHIFT_WINDOW; ++step) {
        j = (j + 1) & mask;
        const CacheSlot& s = slots[j];
        if (slot_is_empty(s)) {
            slots[gap] = CacheSlot{empty_key(), nullptr, *common.FALSE};
            tags[gap] = EMPTY_TAG;
            return gap;
        }
        if (!slot_is_tombstone(s) && earlier_on_path(c, home_slot(c, s.key), gap, j)) {
            slots[gap] = s;
            tags[gap] = tags[j];
            gap = j;
        }
    }
    slots[gap].node = nullptr;
    slots[gap].deleted = *common.TRUE;
    tags[gap] = TOMBSTONE_TAG;
    ++c->deleted_count;
    return gap;
}

// The load rule: true when `used` occupied slots (live ones plus tombstones)
// pass the threshold.
inline bool over_load(const CacheCore* c, size_t used) noexcept {
    return used * *common.LOAD_FACTOR_DEN > c->bucket_count * *common.LOAD_FACTOR_NUM;
}

// Files every live entry again into a table of the first `count` slots of
// the array (a power of two, from the current size up to slot_room), emptied
// first; the most recent entry first, so that it gets the slot nearest its
// home. No tombstone survives. In place: a rebuild into a fresh array would
// have the kernel fault in and zero a whole table of new pages every time
// (1,536 page faults at 100,000 entries for a sweep, which doubled the cost
// of an eviction there); this one allocates nothing and cannot fail. Entries
// are placed by their stored native keys: no key object is compared, so no
// Python code runs while the table is refilled.
inline void hash_refile(CacheCore* c, size_t count) noexcept {
    QK_ASSERT(std::has_single_bit(count) && count >= c->bucket_count && count <= c->slot_room);
    slots_clear(c->slots, c->bucket_count, /*keep_pages=*/true);
    tags_clear(c->tags, c->bucket_count, /*keep_pages=*/true);
    set_table_size(c, count);
    c->deleted_count = *common.SIZE_ZERO;
    ++c->version;
    for (CacheNode* n = c->tail; n; n = n->prev) hash_set(c, n->key, n);
}

// A slot array larger than a huge page is on huge pages: the table fills it
// at least a quarter, so they cost little more than normal ones would, and
// random reads of a large table miss the address-translation caches far less
// often. Asked for as the array grows past a huge page (asking at creation
// would cost every cache a system call, a fifth of the time creating a large
// one takes); a clear gives the array up (see table_clear). The tags
// likewise, from a 24 times larger table on.
inline void table_to_huge_pages(CacheCore* c) noexcept {
    if (c->slot_room * sizeof(CacheSlot) > HUGE_PAGE_SIZE) advise_huge_array(c->slots, c->slot_room, sizeof(CacheSlot));
    if (c->tag_room > HUGE_PAGE_SIZE) advise_huge_array(c->tags, c->tag_room, 1);
}

// True when the next insertion of an absent key doubles the table (see
// make_room).
inline bool table_must_grow(const CacheCore* c) noexcept { return (c->size + 1) * 2 > c->bucket_count; }

// Makes the slot array hold `count` slots (a power of two up to slot_limit),
// and the tag array as many tags. False without memory: the slots are then
// as they were (the tags may have grown, which changes nothing they hold).
QK_NOINLINE inline bool slots_grow(CacheCore* c, size_t count) noexcept {
    QK_ASSERT(std::has_single_bit(count) && count > c->slot_room && count <= c->slot_limit);
    if (c->tag_room < count) {
        void* tags = grow_zeroed(c->tags, c->tag_room, count, 1);
        if (!tags) return false;
        c->tags = static_cast<uint8_t*>(tags);
        c->tag_room = count;
        ++c->version;
    }
    const size_t old = c->slot_room;
    void* grown = grow_zeroed(c->slots, old, count, sizeof(CacheSlot));
    if (!grown) return false;
    c->slots = static_cast<CacheSlot*>(grown);
    c->slot_room = count;
    ++c->version;
    if (empty_key() != 0) slots_clear(c->slots + old, count - old);
    table_to_huge_pages(c);
    return true;
}

// Makes room before the insertion of an absent key: the table doubles when
// the new entry would fill more than half of it (it never outgrows the slot
// array, which cache_reserve grew for it); else once live entries plus
// tombstones pass the load threshold, it is swept at its size, so that a
// delete/insert churn never grows it. Doubling refiles size entries after
// size / 2 insertions at least: amortised, a single refiling per insertion.
// True when the table was refilled (the slot find_slot gave is stale).
inline bool make_room(CacheCore* c) noexcept {
    if (table_must_grow(c)) [[unlikely]] {
        QK_ASSERT(c->bucket_count < c->slot_room);
        hash_refile(c, c->bucket_count * 2);
        return true;
    }
    if (over_load(c, c->size + c->deleted_count)) [[unlikely]] {
        hash_refile(c, c->bucket_count);
        return true;
    }
    return false;
}

}  // namespace qk::lru
