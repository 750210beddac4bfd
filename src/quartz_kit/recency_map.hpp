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

// The method table is declared with the native interface.
using LRUCacheVTable = quartz_kit::LRUCacheVTable;

}  // namespace qk::lru

#include "cache_lock.hpp"

// The complete record of an LRUCache: the published head (object header and
// table pointer, always &vtable), then the module's own fields.
struct quartz_kit::LRUCache : quartz_kit::LRUCacheHead {
    qk::cache::LockState lock;
    qk::lru::CacheCore* cache;  // null until initialisation succeeds (and after it failed)
};

namespace qk::lru {

using LRUCacheObject = quartz_kit::LRUCache;

}  // namespace qk::lru
