// Declarations of quartz_kit.recency_map: the native LRU cache core.
//
// The core is plain memory: an open-addressing slot table (linear probing,
// power-of-two size; a removal moves the entries behind it back, or leaves a
// tombstone past a long run; rebuilt when live entries plus tombstones pass
// the load threshold) indexing a fixed pool of nodes, which are threaded on a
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
#include "include/quartz_kit/recency_map.hpp"

#include <bit>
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

// The node pool is at most this many chunks (see pool_next_chunk_nodes).
inline constexpr unsigned MAX_POOL_CHUNKS = 64;

struct CacheCore {
    CacheNode* head;        // least recently used live node; null iff size == 0
    CacheNode* tail;        // most recently used live node; null iff size == 0
    CacheSlot* slots;       // slot_room slots (alloc_zeroed), of which the table is the first
                            // bucket_count; at least one of those always empty; along the probe path of
                            // every live entry no empty slot lies between its home slot and it; every slot
                            // past bucket_count empty
    size_t bucket_count;    // the table's slots: power of two, MIN_BUCKETS .. slot_room, >= 2 * size;
                            // grows by doubling, back to first_table_size(slot_limit) by a clear
    size_t mask;            // bucket_count - 1
    size_t size;            // live nodes == live slots == capacity - free nodes (free list + never used) - detached
    size_t capacity;        // pool size, fixed at creation, 1 .. MAX_CAPACITY
    size_t deleted_count;   // tombstones in slots; the load rule keeps size + deleted_count at most one
                            // past the load threshold, which leaves slots empty
    CacheNode* nodes;       // the pool's first chunk (== chunks[0])
    CacheNode* free_list;   // released nodes, chained through next, handed out first; null when none
    unsigned home_shift;    // 64 - log2(bucket_count) (home_slot)
    size_t block_mask;      // mask without its low RUN_BITS bits (home_slot)
    size_t offset_mask;     // mask's low RUN_BITS bits (home_slot)
    // Bumped by every change to the slots or nodes; a probe that ran Python
    // code restarts when it changed meanwhile.
    uint64_t version;
    uint64_t hits;          // cache_get calls that found their key, since creation or the last clear
    uint64_t misses;        // cache_get calls that did not (kept beside what a get reads anyway)
    size_t fresh;           // nodes handed out from the chunks since creation or the last clear: all of
                            // the chunks before fresh_next's, and those before it in its chunk
    size_t slot_limit;      // the largest table: power of two, >= 2 * capacity and >= MIN_BUCKETS; fixed
    int32_t comparing;      // key comparisons in progress (the core must not be freed meanwhile)
    int32_t clearing;       // cache_clear calls releasing references (the core must not be freed meanwhile)
    size_t slot_room;       // slots allocated: power of two, bucket_count .. slot_limit
    CacheNode* fresh_next;  // the next node never handed out, in the last chunk; == fresh_end when none
    CacheNode* fresh_end;   // the end of the last chunk
    size_t pool_nodes;      // nodes in the chunks: fresh .. capacity
    unsigned chunk_count;   // chunks allocated: 1 .. MAX_POOL_CHUNKS
    size_t detached;        // nodes taken out by an in-place clear and not yet back on the free list
    CacheNode* chunks[MAX_POOL_CHUNKS];  // the pool's chunks (alloc_array, nodes written as they are handed
                                         // out): chunk i holds pool_chunk_nodes(c, i) nodes
};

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

// A native key equal to EMPTY_KEY would read as an empty slot; such keys are
// filed under EMPTY_KEY with its sign bit flipped instead. With EMPTY_KEY 0
// (the hash of 0, 0.0, False and "") that is the most negative native long,
// which no int hashes to where the native long is 64 bits wide; any value
// would be correct, as equal native keys are always told apart by equality.
inline native_long slot_key(native_long key) noexcept {
    constexpr native_ulong sign = native_ulong{1} << (NATIVE_LONG_BITS - 1);
    return key == empty_key() ? static_cast<native_long>(static_cast<native_ulong>(key) ^ sign) : key;
}

// 2**64 divided by the golden ratio: multiplying by it spreads every bit of
// a number over the high bits of the product (Fibonacci hashing).
inline constexpr uint64_t FIBONACCI = 0x9E3779B97F4A7C15u;

// Keys are placed in runs of 2**RUN_BITS consecutive values (see home_slot).
inline constexpr unsigned RUN_BITS = 4;

// The home slot of a slot key. The key's run (all but its low four bits,
// upper half folded in) is multiplied by FIBONACCI; the top bits of the
// product choose a block of 16 slots, and the key's low bits, XORed with
// other bits of the product, its slot in the block. So (cachegrind figures,
// 100,000 entries, against the key's low bits alone as the home slot):
// - keys that differ only in some bits (strides of a power of two, multiples
//   of 4096, object addresses) spread over the table instead of piling onto
//   a few slots: a read of a multiple of 4096 costs 509 instructions instead
//   of 12,288, and inserting 20,000 keys i << 16 takes 0.14 us a key instead
//   of 11 (timed);
// - consecutive keys (ints hash to themselves) stay together within a block,
//   so reading them in order touches memory in order, as cheaply as before
//   (2.26 L1 misses per read, against 3.14 with the whole key scattered), yet
//   form no run longer than a block for the lookups of other keys to walk (a
//   miss on a cache of consecutive ints: 542 instructions instead of 288,000);
// - the mixing costs about 7 instructions per lookup.
// The key is taken as unsigned at the native long's width, for 32- and 64-bit
// native longs alike.
inline size_t home_slot(const CacheCore* c, native_long key) noexcept {
    const uint64_t k = static_cast<native_ulong>(key);
    uint64_t run = k >> RUN_BITS;
    run ^= run >> 32;
    const uint64_t mixed = run * FIBONACCI;
    const size_t home = (static_cast<size_t>(mixed >> c->home_shift) & c->block_mask) |
                        (static_cast<size_t>(k ^ (mixed >> 32)) & c->offset_mask);
    QK_ASSERT(home < c->bucket_count);
    return home;
}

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

// Makes every slot empty. A zero-filled slot already is one when EMPTY_KEY
// is 0. With `keep_pages` the array is written (its pages are about to be
// used again); otherwise large arrays give their pages back.
inline void slots_clear(CacheSlot* slots, size_t count, bool keep_pages = false) noexcept {
    if (empty_key() == 0) {
        if (keep_pages) std::memset(static_cast<void*>(slots), 0, count * sizeof(CacheSlot));
        else zero_array(slots, count, sizeof(CacheSlot));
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
    for (size_t i = c->bucket_count; i < c->slot_room; ++i) QK_ASSERT(slot_is_empty(c->slots[i]) && !c->slots[i].deleted);
    size_t live_slots = 0, tombstones = 0, empty = 0;
    for (size_t i = 0; i < c->bucket_count; ++i) {
        const CacheSlot& s = c->slots[i];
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
// Key comparison
// ---------------------------------------------------------------------------

// The answer of a comparison made without the interpreter: equal, unequal,
// or undecided (only the interpreter's comparison can tell).
enum class Match { unequal, equal, undecided };

inline Match match_if(bool equal) noexcept { return equal ? Match::equal : Match::unequal; }

// Exact str objects compare by content; str.__eq__ cannot be overridden, so
// this gives the same answer as the rich comparison without calling it.
inline bool exact_str_equal(PyObject* a, PyObject* b) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

inline bool exact_bytes_equal(PyObject* a, PyObject* b) noexcept {
    Py_ssize_t n = PyBytes_GET_SIZE(a);
    return n == PyBytes_GET_SIZE(b) && std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<size_t>(n)) == 0;
}

inline bool is_exact_integer(PyTypeObject* t) noexcept { return t == &PyLong_Type || t == &PyBool_Type; }

// Exact int (or bool) objects compare by value: their comparison cannot be
// overridden, runs no Python code and cannot fail. Keys computed at the call
// site are equal ints but other objects than the stored ones (memoised
// arguments above all): a hit on one costs fewer instructions this way than
// through the guarded rich comparison (about 170, callgrind).
inline bool exact_int_equal(PyObject* a, PyObject* b) noexcept {
    auto* la = reinterpret_cast<PyLongObject*>(a);
    auto* lb = reinterpret_cast<PyLongObject*>(b);
    if (PyUnstable_Long_IsCompact(la) && PyUnstable_Long_IsCompact(lb))
        return PyUnstable_Long_CompactValue(la) == PyUnstable_Long_CompactValue(lb);
#if defined(_PyLong_NON_SIZE_BITS) && defined(_PyLong_SIGN_MASK)
    // Larger ones by their representation, which the two functions above
    // read too: sign and digit count in lv_tag (beside a flag bit), then the
    // digits, normalised (no leading zero digit), so equal values have equal
    // digits. A 40-bit key takes a dozen instructions instead of the 62 of
    // long_richcompare (callgrind).
    const uintptr_t ta = la->long_value.lv_tag;
    const uintptr_t tb = lb->long_value.lv_tag;
    const uintptr_t digits = ta >> _PyLong_NON_SIZE_BITS;
    if (digits != tb >> _PyLong_NON_SIZE_BITS || (ta & _PyLong_SIGN_MASK) != (tb & _PyLong_SIGN_MASK)) return false;
    for (uintptr_t i = 0; i < digits; ++i)
        if (la->long_value.ob_digit[i] != lb->long_value.ob_digit[i]) return false;
    return true;
#else
    PyObject* r = PyLong_Type.tp_richcompare(a, b, Py_EQ);
    bool equal = r == Py_True;
    Py_XDECREF(r);
    return equal;
#endif
}

// An exact int (or bool) and an exact float, equal when the float's value is
// the integer's (1 == 1.0 and they hash alike). Decided here for integers
// that convert to a double exactly; larger ones are left to the interpreter.
inline Match int_float_equal(PyObject* i, PyObject* f) noexcept {
    auto* l = reinterpret_cast<PyLongObject*>(i);
    constexpr int64_t exact = int64_t{1} << 53;
    if (!PyUnstable_Long_IsCompact(l)) return Match::undecided;
    const int64_t v = PyUnstable_Long_CompactValue(l);
    if (v > exact || v < -exact) return Match::undecided;
    return match_if(static_cast<double>(v) == PyFloat_AS_DOUBLE(f));
}

// Tuples nested deeper than this are left to the interpreter.
inline constexpr unsigned MAX_KEY_NESTING = 4;

inline Match primitive_equal(PyObject* a, PyObject* b, unsigned depth) noexcept;

// Item by item, as the interpreter compares tuples: the first unequal pair
// decides, and it is reached without Python code only if every pair before it
// was decided here; an undecided pair leaves the whole comparison undecided.
QK_NOINLINE inline Match exact_tuple_equal(PyObject* a, PyObject* b, unsigned depth) noexcept {
    const Py_ssize_t n = PyTuple_GET_SIZE(a);
    if (n != PyTuple_GET_SIZE(b)) return Match::unequal;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Match m = primitive_equal(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i), depth);
        if (m != Match::equal) return m;
    }
    return Match::equal;
}

// Equality of two key objects decided without the interpreter where that is
// exact: the same object (equal, as for the interpreter's containment tests,
// even a NaN), or exact str, bytes, int, bool and float objects and tuples of
// them, whose comparisons cannot be overridden, run no Python code and cannot
// fail. Ints, bools and floats compare by value across their types (1 == 1.0
// == True, -0.0 == 0.0, a NaN equals no other object). Every other pair,
// mixed ones such as str and bytes included (their comparison may warn), is
// undecided.
inline Match primitive_equal(PyObject* a, PyObject* b, unsigned depth) noexcept {
    if (a == b) return Match::equal;
    PyTypeObject* ta = Py_TYPE(a);
    PyTypeObject* tb = Py_TYPE(b);
    if (ta == tb) {
        if (ta == &PyUnicode_Type) return match_if(exact_str_equal(a, b));
        if (ta == &PyLong_Type) return match_if(exact_int_equal(a, b));
        if (ta == &PyFloat_Type) return match_if(PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b));
        if (ta == &PyBytes_Type) return match_if(exact_bytes_equal(a, b));
        if (ta == &PyTuple_Type) return depth > 0 ? exact_tuple_equal(a, b, depth - 1) : Match::undecided;
        if (ta == &PyBool_Type) return Match::unequal;  // False and True, the only two
        return Match::undecided;
    }
    const bool int_a = is_exact_integer(ta);
    const bool int_b = is_exact_integer(tb);
    if (int_a && int_b) return match_if(exact_int_equal(a, b));
    if (int_a && tb == &PyFloat_Type) return int_float_equal(a, b);
    if (int_b && ta == &PyFloat_Type) return int_float_equal(b, a);
    return Match::undecided;
}

// The interpreter's comparison of two key objects. May run Python code.
QK_NOINLINE inline int key_objects_compare(CacheCore* c, PyObject* stored, PyObject* key) noexcept {
    // The stored key may be removed by the comparison itself: hold it.
    Py_INCREF(stored);
    ++c->comparing;
    int r = PyObject_RichCompareBool(stored, key, Py_EQ);
    Py_DECREF(stored);  // may run a finaliser: still counted as comparing
    --c->comparing;
    if (r < 0) add_traceback("quartz_kit.recency_map.key_equals");
    return r;
}

// A lookup restarts when a key comparison changed the table under it; a
// comparison that keeps changing it (say, deleting and re-inserting another
// key every time) would restart it forever, so after this many restarts the
// lookup gives up with RuntimeError.
inline constexpr unsigned MAX_PROBE_RESTARTS = 16;

QK_COLD inline void raise_mutated_during_lookup() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "LRUCache mutated during a key comparison");
}

// What comparing the key object of a live slot whose native key matched (the
// rest of key_equals) found: the same key, another one, an exception (set),
// or a table that Python code changed meanwhile (the lookup starts again).
enum class Seen { other, same, failed, changed };

QK_NOINLINE inline Seen compare_through_interpreter(CacheCore* c, PyObject* stored, PyObject* key) noexcept {
    const uint64_t version = c->version;
    const int eq = key_objects_compare(c, stored, key);
    if (eq < 0) [[unlikely]]
        return Seen::failed;
    if (c->version != version) [[unlikely]]
        return Seen::changed;
    return eq ? Seen::same : Seen::other;
}

inline Seen compare_keys(CacheCore* c, PyObject* stored, PyObject* key) noexcept {
    const Match m = primitive_equal(stored, key, MAX_KEY_NESTING);
    if (m != Match::undecided) [[likely]]
        return m == Match::equal ? Seen::same : Seen::other;
    return compare_through_interpreter(c, stored, key);
}

// A key known by its native key and an equality test rather than by a key
// object (LRUCache's `_get_matching`). The lookups take it where they take a
// key object (the probe's Key): every comparison goes through the test, as
// through the interpreter, since it may run Python code.
struct KeyTest {
    quartz_kit::LRUCacheKeyMatch equal;
    void* context;
};

inline Match primitive_equal(PyObject*, const KeyTest*, unsigned) noexcept { return Match::undecided; }

QK_NOINLINE inline Seen compare_keys(CacheCore* c, PyObject* stored, const KeyTest* key) noexcept {
    const uint64_t version = c->version;
    // Held as key_objects_compare holds it.
    Py_INCREF(stored);
    ++c->comparing;
    const int eq = key->equal(key->context, stored);
    Py_DECREF(stored);
    --c->comparing;
    if (eq < 0) [[unlikely]] {
        add_traceback("quartz_kit.recency_map.key_equals");
        return Seen::failed;
    }
    if (c->version != version) [[unlikely]]
        return Seen::changed;
    return eq ? Seen::same : Seen::other;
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
// the path; without WritePos only whether it is absent matters. The path is
// read in three steps: the home slot, where most present keys are (probe,
// inlined into every lookup); the next four slots together, where most other
// searches end, told apart without a branch per slot (which would be
// mispredicted on the irregular path lengths); then slot by slot (probe_on,
// out of line, so that the first steps keep few registers). Lookups take the
// second step inline too, insertions in probe_on. Each slot is read once,
// except the four of a lookup's second step when what they hold needs more
// than a native comparison (see probe). A comparison that ran Python code
// which changed the table starts the probe again.
template <bool WritePos, class Key>
QK_NOINLINE inline Probe probe_on(CacheCore* c, native_long key, Key key_obj, size_t idx, Seen seen,
                                  bool home_tombstone, bool group_read) noexcept {
    const size_t not_set = *common.SIZE_NOT_SET;
    const native_long empty = empty_key();
    unsigned restarts = 0;
    CacheSlot* slots = c->slots;
    size_t mask = c->mask;
    size_t first_tombstone = WritePos && home_tombstone ? idx : not_set;
    size_t visited = 1;
    if (seen != Seen::other) [[unlikely]]
        goto interrupted;
    if (group_read) {
        // probe read the four slots after the home slot: none of them holds
        // the key or ends the path.
        QK_ASSERT(!WritePos);
        idx = (idx + 5) & mask;
        visited = 5;
        goto slot_by_slot;
    }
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
slot_by_slot:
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

template <bool WritePos, class Key>
QK_ALWAYS_INLINE Probe probe(CacheCore* c, native_long key, Key key_obj) noexcept {
    const size_t idx = home_slot(c, key);
    const CacheSlot& s = c->slots[idx];
    Seen seen = Seen::other;
    if (s.key == key && !s.deleted) [[likely]] {
        CacheNode* node = s.node;
        seen = compare_keys(c, node->key_obj, key_obj);
        if (seen == Seen::same) [[likely]]
            return Probe{static_cast<Py_ssize_t>(idx), node};
        // (`s` is not read again: Python code run by the comparison may have
        // moved or freed the slot array.)
        return probe_on<WritePos>(c, key, key_obj, idx, seen, false, false);
    } else if (s.key == empty_key()) {
        return Probe{static_cast<Py_ssize_t>(idx), nullptr};
    } else if (!WritePos && idx + 4 <= c->mask) {
        // A lookup goes on with the next four slots here too: most misses,
        // and most hits beside their home slot, end there, without the call
        // of probe_on (a miss of get on 1,000 int keys: 195 instructions
        // instead of 227, str keys 169 instead of 202; callgrind).
        const native_long empty = empty_key();
        const CacheSlot* g = &s + 1;
        unsigned match = 0, free = 0;
        for (unsigned j = 0; j < 4; ++j) {
            match |= static_cast<unsigned>(g[j].key == key) << j;
            free |= static_cast<unsigned>(g[j].key == empty) << j;
        }
        const unsigned candidates = match & ((free & -free) - 1);
        if (candidates == 0) {
            if (free != 0) [[likely]]
                return Probe{static_cast<Py_ssize_t>(idx + 1 + static_cast<size_t>(std::countr_zero(free))), nullptr};
            return probe_on<WritePos>(c, key, key_obj, idx, seen, false, true);
        }
        // Only what needs no Python code is decided here; a comparison
        // through the interpreter, or a tombstone or another key with this
        // native key, is left to probe_on, which reads the four slots again.
        const CacheSlot& t = g[std::countr_zero(candidates)];
        if (!t.deleted && primitive_equal(t.node->key_obj, key_obj, MAX_KEY_NESTING) == Match::equal) [[likely]]
            return Probe{&t - c->slots, t.node};
    }
    return probe_on<WritePos>(c, key, key_obj, idx, seen, WritePos && s.deleted, false);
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
inline Probe hash_get(CacheCore* c, native_long key, Key key_obj) noexcept {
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
}

// Files `node` under `key` in the first slot on the key's probe path that is
// not live: where find_slot would put it. No key objects are compared: the
// caller knows the key is absent (it has just probed for it, and no Python
// code ran since). Used where a refiling moved the slot find_slot gave.
inline void hash_set(CacheCore* c, native_long key, CacheNode* node) noexcept {
    size_t idx = home_slot(c, key);
    while (slot_is_live(c->slots[idx])) idx = (idx + 1) & c->mask;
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
// needs no sweeping rebuilds (one every 40 evictions at capacity 128, about
// 345 instructions per eviction, callgrind). A run that goes on past
// SHIFT_WINDOW slots (keys crowding on one hash) keeps the cost constant:
// its last gap becomes a tombstone, which keeps the paths through it whole.
// Returns the slot left free (empty or tombstone): the only slot that stopped
// being live. No key objects are compared.
inline size_t hash_delete(CacheCore* c, size_t idx) noexcept {
    CacheSlot* const slots = c->slots;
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
            return gap;
        }
        if (!slot_is_tombstone(s) && earlier_on_path(c, home_slot(c, s.key), gap, j)) {
            slots[gap] = s;
            gap = j;
        }
    }
    slots[gap].node = nullptr;
    slots[gap].deleted = *common.TRUE;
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
// one takes); a clear gives the array up (see table_clear).
inline void table_to_huge_pages(CacheCore* c) noexcept {
    if (c->slot_room * sizeof(CacheSlot) > HUGE_PAGE_SIZE) advise_huge_array(c->slots, c->slot_room, sizeof(CacheSlot));
}

// True when the next insertion of an absent key doubles the table (see
// make_room).
inline bool table_must_grow(const CacheCore* c) noexcept { return (c->size + 1) * 2 > c->bucket_count; }

// Makes the slot array hold `count` slots (a power of two up to slot_limit).
// False without memory: the array is then as it was.
QK_NOINLINE inline bool slots_grow(CacheCore* c, size_t count) noexcept {
    QK_ASSERT(std::has_single_bit(count) && count > c->slot_room && count <= c->slot_limit);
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

// ---------------------------------------------------------------------------
// Recency list and node pool
// ---------------------------------------------------------------------------

inline void list_unlink(CacheCore* c, CacheNode* n) noexcept {
    QK_ASSERT(n->key_obj && (n->prev ? n->prev->next == n : c->head == n));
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

// ---------------------------------------------------------------------------
// Cache operations. Keys given to these are native keys as computed from the
// interpreter's hash; they are remapped to slot keys here.
// ---------------------------------------------------------------------------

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
    const size_t first = pool_first_nodes(capacity);
    c->nodes = static_cast<CacheNode*>(alloc_array(first, sizeof(CacheNode)));
    if (!c->nodes) {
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
    free_zeroed(c->slots, c->slot_room, sizeof(CacheSlot));
    std::free(c);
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
        if (rebuilt) hash_set(c, key, n);
        else slot_fill(c, pos, key, n);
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
    if (swept) hash_set(c, key, victim);
    else slot_fill(c, pos, key, victim);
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

// ---------------------------------------------------------------------------
// The LRUCache object
// ---------------------------------------------------------------------------

// Every field is read and written only with the interpreter lock held (the
// module does not declare itself free-threading safe, so the interpreter keeps
// its global lock while it is loaded); `handle` is the only thing a thread
// waits on without the interpreter lock.
struct LockState {
    PyThread_type_lock handle;         // null before initialisation; otherwise kept acquired except while
                                       // `signalled` (released once to wake a waiter, see acquire_reentrant)
    unsigned long owner;               // holder's thread identity (the interpreter's full width, even where
                                       // the native long is narrower); NOT_OWNED (as unsigned) when free
    int32_t count;                     // holder's nesting depth; 0 when free
    int (*acquire)(LockState*);        // idle or re-entrant acquire step: 0, or -1 with an exception set
                                       // (a signal handler raised while the thread waited)
    void (*release)(LockState*);       // idle or re-entrant release step
    int32_t waiters;                   // threads inside the slow path of acquire (handle must outlive them)
    int32_t signalled;                 // handle was released for a waiter that has not yet taken it
    int32_t holds;                     // of `count`, the holds taken by _lock_it (or `with`): the only ones
                                       // _unlock_it may give back; 0 when free
};

// The method table is declared with the native interface.
using LRUCacheVTable = quartz_kit::LRUCacheVTable;

}  // namespace qk::lru

// The complete record of an LRUCache: the published head (object header and
// table pointer, always &vtable), then the module's own fields.
struct quartz_kit::LRUCache : quartz_kit::LRUCacheHead {
    qk::lru::LockState lock;
    qk::lru::CacheCore* cache;  // null until initialisation succeeds (and after it failed)
};

namespace qk::lru {

using LRUCacheObject = quartz_kit::LRUCache;

}  // namespace qk::lru
