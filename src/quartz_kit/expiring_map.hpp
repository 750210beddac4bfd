// Declarations of quartz_kit.expiring_map: TTLCache's lifetimes.
//
// A TTLCache is an LRU cache core (recency_map.hpp: slot table, node pool,
// recency list, used as is) plus, for every pool node, the deadline of the
// entry it holds, and an index of those deadlines that yields the entry to
// expire first in constant time:
// - a queue of nodes in order of non-decreasing deadline, into which an entry
//   goes at the back when its deadline is not earlier than the back's (every
//   entry, when all share the cache's lifetime and the clock does not go
//   back: insertion, renewal and removal are then O(1));
// - a binary min-heap of the others (entries given a shorter lifetime of
//   their own, or set after a user timer went back): O(log n).
// The entry to expire first is the earlier of the queue's front and the
// heap's top.
//
// Node indices (position in the pool, across its chunks: see
// pool_node_index) name entries here: they stay valid wherever the pool
// lives. Arrays indexed by them grow with the highest index in use, and a
// clear gives them back, so that memory follows the entries, as the core's
// does.
#pragma once

#include "recency_map.hpp"
#include "include/quartz_kit/expiring_map.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#if defined(_WIN32)
// Declared here rather than through <windows.h>, whose FALSE and TRUE macros
// would hide the shared constants of those names.
extern "C" __declspec(dllimport) unsigned long long __stdcall GetTickCount64(void);
#else
#include <time.h>
#endif

namespace qk::ttl {

// ---------------------------------------------------------------------------
// The clock
// ---------------------------------------------------------------------------

// Seconds of a monotonic clock, as a double. A coarse clock where the system
// has one: lifetimes are seconds long, and a coarse read costs a few
// nanoseconds (Linux: CLOCK_MONOTONIC_COARSE, the time of the last tick, read
// from the vDSO without touching the hardware counter; macOS:
// CLOCK_MONOTONIC_RAW_APPROX; Windows: GetTickCount64, milliseconds). An
// entry may so outlive its lifetime by one tick (1 to 16 ms), never less.
inline double monotonic_seconds() noexcept {
#if defined(_WIN32)
    return static_cast<double>(GetTickCount64()) * 1e-3;
#elif defined(__APPLE__)
    return static_cast<double>(clock_gettime_nsec_np(CLOCK_MONOTONIC_RAW_APPROX)) * 1e-9;
#else
    timespec ts;
#if defined(CLOCK_MONOTONIC_COARSE)
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}

// ---------------------------------------------------------------------------
// The deadline index
// ---------------------------------------------------------------------------

// Links name nodes by index + 1; 0 is no node.
inline constexpr uint32_t NO_NODE = 0;
// In Lifetime::next: the entry is in the heap, and `prev` is its position.
inline constexpr uint32_t IN_HEAP = UINT32_MAX;

static_assert(sizeof(size_t) >= sizeof(uint32_t));

struct Lifetime {
    double deadline;  // the entry is expired once the clock reads this or later
    uint32_t prev;    // queue: the node before (earlier deadline), NO_NODE at the front; heap: position
    uint32_t next;    // queue: the node after, NO_NODE at the back; IN_HEAP in the heap
};

struct ExpiryIndex {
    Lifetime* life;  // `life_len` entries by node index; only those of live nodes are meaningful
    uint32_t* heap;  // `heap_len` slots, the first `heap_size` a min-heap of node indices by deadline
    size_t life_len;
    size_t heap_len;
    size_t heap_size;
    size_t high;     // every node the core hands out has an index < high + 1 (see reserve)
    uint32_t front;  // queue ends (index + 1), NO_NODE when the queue is empty
    uint32_t back;
};

// Forgets every entry and gives the arrays back (the core is being cleared
// or freed: its memory goes back too). Nodes an in-place clear of the core
// keeps are covered again as they are handed out (see index_cover).
inline void index_free(ExpiryIndex* x) noexcept {
    free_zeroed(x->life, x->life_len, sizeof(Lifetime));
    free_zeroed(x->heap, x->heap_len, sizeof(uint32_t));
    *x = ExpiryIndex{};
}

// Grows `*arr` (of `*len` elements of `size` bytes) to hold at least `need`
// elements, doubling, at most `limit`. False when memory is lacking
// (nothing changed). The array is read at random (one element per lookup, as
// the core reads its slots and nodes): one larger than a huge page is on huge
// pages, as the core's arrays are, so that its reads seldom miss the
// address-translation caches. Growing copies it into a new array, which
// doubling makes a constant cost per element.
inline bool grow_array(void** arr, size_t* len, size_t need, size_t limit, size_t size) noexcept {
    if (need <= *len) [[likely]]
        return true;
    size_t n = *len < 32 ? 32 : *len * 2;
    if (n < need) n = need;
    if (n > limit) n = limit;
    size_t bytes;
    if (n < need || mul_overflow(n, size, &bytes)) return false;
    void* p = alloc_zeroed(n, size);
    if (!p) return false;
    if (bytes > 2 * HUGE_PAGE_SIZE) advise_huge_pages(p, bytes, true);
    if (*len) std::memcpy(p, *arr, *len * size);
    free_zeroed(*arr, *len, size);
    *arr = p;
    *len = n;
    return true;
}

// Room for one more entry: in `life` for the next node the core may hand
// out (a released one, index below `high`, or the first never used, index
// `high` at most, as the pool is handed out from its start; index_cover
// makes room for any other) and in the heap. False when memory is lacking
// (nothing changed).
inline bool index_reserve(ExpiryIndex* x, size_t capacity) noexcept {
    const size_t nodes = x->high < capacity ? x->high + 1 : capacity;
    const size_t heap = x->heap_size < capacity ? x->heap_size + 1 : capacity;
    return grow_array(reinterpret_cast<void**>(&x->life), &x->life_len, nodes, capacity, sizeof(Lifetime)) &&
           grow_array(reinterpret_cast<void**>(&x->heap), &x->heap_len, heap, capacity, sizeof(uint32_t));
}

// Room in `life` for node `i`, which index_reserve did not foresee. False
// when memory is lacking (nothing changed).
inline bool index_cover(ExpiryIndex* x, uint32_t i, size_t capacity) noexcept {
    return grow_array(reinterpret_cast<void**>(&x->life), &x->life_len, static_cast<size_t>(i) + 1, capacity,
                      sizeof(Lifetime));
}

inline double deadline_of(const ExpiryIndex* x, uint32_t i) noexcept { return x->life[i].deadline; }

inline void heap_place(ExpiryIndex* x, size_t pos, uint32_t i) noexcept {
    x->heap[pos] = i;
    x->life[i].prev = static_cast<uint32_t>(pos);
}

inline void sift_up(ExpiryIndex* x, size_t pos, uint32_t i) noexcept {
    const double d = deadline_of(x, i);
    while (pos > 0) {
        const size_t parent = (pos - 1) / 2;
        const uint32_t p = x->heap[parent];
        if (!(d < deadline_of(x, p))) break;
        heap_place(x, pos, p);
        pos = parent;
    }
    heap_place(x, pos, i);
}

inline void sift_down(ExpiryIndex* x, size_t pos, uint32_t i) noexcept {
    const double d = deadline_of(x, i);
    const size_t n = x->heap_size;
    for (;;) {
        size_t child = 2 * pos + 1;
        if (child >= n) break;
        if (child + 1 < n && deadline_of(x, x->heap[child + 1]) < deadline_of(x, x->heap[child])) ++child;
        const uint32_t c = x->heap[child];
        if (!(deadline_of(x, c) < d)) break;
        heap_place(x, pos, c);
        pos = child;
    }
    heap_place(x, pos, i);
}

// Files node `i` (not in the index) under `deadline`. Needs index_reserve.
inline void index_insert(ExpiryIndex* x, uint32_t i, double deadline) noexcept {
    QK_ASSERT(i < x->life_len);
    Lifetime& l = x->life[i];
    l.deadline = deadline;
    if (i >= x->high) x->high = static_cast<size_t>(i) + 1;
    if (x->back == NO_NODE || !(deadline < deadline_of(x, x->back - 1))) {
        l.prev = x->back;
        l.next = NO_NODE;
        if (x->back != NO_NODE)
            x->life[x->back - 1].next = i + 1;
        else
            x->front = i + 1;
        x->back = i + 1;
        return;
    }
    QK_ASSERT(x->heap_size < x->heap_len);
    l.next = IN_HEAP;
    sift_up(x, x->heap_size++, i);
}

// Takes node `i` out of the index.
inline void index_remove(ExpiryIndex* x, uint32_t i) noexcept {
    Lifetime& l = x->life[i];
    if (l.next == IN_HEAP) {
        const size_t pos = l.prev;
        QK_ASSERT(pos < x->heap_size && x->heap[pos] == i);
        const uint32_t last = x->heap[--x->heap_size];
        if (pos == x->heap_size) return;
        // The last leaf takes the hole, then moves whichever way its deadline
        // says.
        if (pos > 0 && deadline_of(x, last) < deadline_of(x, x->heap[(pos - 1) / 2]))
            sift_up(x, pos, last);
        else
            sift_down(x, pos, last);
        return;
    }
    if (l.prev != NO_NODE)
        x->life[l.prev - 1].next = l.next;
    else
        x->front = l.next;
    if (l.next != NO_NODE)
        x->life[l.next - 1].prev = l.prev;
    else
        x->back = l.prev;
}

// The node to expire first, or -1 when the index is empty.
inline int64_t index_earliest(const ExpiryIndex* x) noexcept {
    if (x->heap_size == 0) return x->front == NO_NODE ? -1 : static_cast<int64_t>(x->front) - 1;
    const uint32_t top = x->heap[0];
    if (x->front == NO_NODE || deadline_of(x, top) < deadline_of(x, x->front - 1)) return top;
    return static_cast<int64_t>(x->front) - 1;
}

}  // namespace qk::ttl

// The complete record of a TTLCache: the published head, then the module's
// own fields.
struct quartz_kit::TTLCache : quartz_kit::TTLCacheHead {
    qk::cache::LockState lock;  // the caches' re-entrant lock (cache_lock.hpp)
    qk::lru::CacheCore* cache;  // null until initialisation succeeds (and after it failed)
    qk::ttl::ExpiryIndex expiry;
    double ttl;         // the lifetime of an entry set without one of its own; > 0
    PyObject* timer;    // the clock when not null: a callable returning seconds
    int32_t inserting;  // a set is inside the core: the cache refuses other operations
};

namespace qk::ttl {

using TTLCacheObject = quartz_kit::TTLCache;

inline uint32_t node_index(const lru::CacheCore* c, const lru::CacheNode* n) noexcept {
    return static_cast<uint32_t>(lru::pool_node_index(c, n));
}

inline lru::CacheNode* node_at(lru::CacheCore* c, uint32_t i) noexcept { return lru::pool_node_at(c, i); }

#if defined(QK_DEBUG_ASSERTS)
// Every live node is in the index exactly once; the queue is in order of
// deadline; the heap is a heap; nothing else is in the index.
inline void check_index(const TTLCacheObject* o) noexcept {
    lru::CacheCore* c = o->cache;
    const ExpiryIndex* x = &o->expiry;
    size_t queued = 0;
    uint32_t prev = NO_NODE;
    for (uint32_t i = x->front; i != NO_NODE; prev = i, i = x->life[i - 1].next) {
        QK_ASSERT(i - 1 < x->life_len && x->life[i - 1].prev == prev);
        QK_ASSERT(prev == NO_NODE || !(x->life[i - 1].deadline < x->life[prev - 1].deadline));
        QK_ASSERT(node_at(c, i - 1)->key_obj);
        QK_ASSERT(++queued <= c->size);
    }
    QK_ASSERT(prev == x->back);
    for (size_t p = 0; p < x->heap_size; ++p) {
        const uint32_t i = x->heap[p];
        QK_ASSERT(x->life[i].next == IN_HEAP && x->life[i].prev == p && node_at(c, i)->key_obj);
        QK_ASSERT(p == 0 || !(x->life[i].deadline < x->life[x->heap[(p - 1) / 2]].deadline));
    }
    QK_ASSERT(queued + x->heap_size == c->size);
    for (const lru::CacheNode* n = c->head; n; n = n->next) QK_ASSERT(node_index(c, n) < x->high);
}
#define QK_CHECK_INDEX(o) ::qk::ttl::check_index(o)
#else
#define QK_CHECK_INDEX(o) static_cast<void>(0)
#endif

}  // namespace qk::ttl
