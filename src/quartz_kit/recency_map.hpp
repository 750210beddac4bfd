// quartz_kit.recency_map: the LRUCache record (the published head, the lock
// state and the native cache core of recency_map_core.hpp), shared with the
// modules built on the same core.
#pragma once

#include "include/quartz_kit/recency_map.hpp"
#include "recency_map_core.hpp"

namespace qk::lru {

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
