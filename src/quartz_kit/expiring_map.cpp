// quartz_kit.expiring_map: the TTLCache.
#include "expiring_map.hpp"

#include "cache_object.hpp"

namespace {

using qk::cache::Locked;
using qk::cache::native_key;
using qk::lru::CacheCore;
using qk::lru::CacheNode;
using qk::ttl::TTLCacheObject;
using LRUCacheObject = quartz_kit::LRUCache;
using TTLCacheVTable = quartz_kit::TTLCacheVTable;

qk::ModuleRecord record;

inline TTLCacheObject* as_ttl(PyObject* o) noexcept { return reinterpret_cast<TTLCacheObject*>(o); }
inline TTLCacheObject* as_ttl(LRUCacheObject* o) noexcept { return reinterpret_cast<TTLCacheObject*>(o); }

#define QK_WHERE(name) "quartz_kit.expiring_map.TTLCache." name

QK_CACHE_TRAITS(TTLCacheTraits, TTLCacheObject, "quartz_kit.expiring_map.TTLCache", "TTLCache", as_ttl);

inline bool ready(TTLCacheObject* o, const char* where) noexcept { return qk::cache::ready<TTLCacheTraits>(o, where); }
inline bool is_thread_safe(const TTLCacheObject* o) noexcept { return qk::cache::is_thread_safe(&o->lock); }

// References taken out of the cache by an operation, released when it ends
// (declared before the operation's Locked, so after the lock is released):
// their finalisers then find the cache whole and free.
struct Dropped {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Dropped() noexcept = default;
    ~Dropped() {
        Py_XDECREF(key);
        Py_XDECREF(value);
    }
    Dropped(const Dropped&) = delete;
    Dropped& operator=(const Dropped&) = delete;
};

QK_COLD void raise_busy() noexcept {
    PyErr_SetString(PyExc_RuntimeError,
                    "TTLCache used by Python code run inside its own set (a key comparison or a finaliser)");
}

// The cache an operation works on, once its lock is held: hashing the key,
// the timer, waiting for the lock and the signal handlers run meanwhile may
// all have run Python code, which may have re-initialised the object. Null
// with an exception set when the lock was not taken, there is no cache, or a
// set is inside the core (Python code it runs is using the cache).
inline CacheCore* locked_cache(const Locked& g, TTLCacheObject* o) noexcept {
    if (g.failed()) [[unlikely]]
        return nullptr;
    CacheCore* c = o->cache;
    if (!c) [[unlikely]] {
        qk::cache::raise_not_ready(TTLCacheTraits::name);
        return nullptr;
    }
    if (o->inserting) [[unlikely]] {
        raise_busy();
        return nullptr;
    }
    return c;
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

// The user's timer, called once: its reading in seconds, a finite real
// number. False with an exception set.
QK_NOINLINE bool call_timer(PyObject* timer, double* now) noexcept {
    qk::Ref keep = qk::Ref::borrow(timer);  // a re-initialisation during the call may drop it
    qk::Ref r = qk::Ref::steal(PyObject_CallNoArgs(timer));
    if (!r) return false;
    const double t = PyFloat_AsDouble(r.get());
    if (t == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(t)) {
        PyErr_Format(PyExc_ValueError, "TTLCache timer returned %R, not a finite number of seconds", r.get());
        return false;
    }
    *now = t;
    return true;
}

// The clock of one operation, read at most once: a timer (Python code)
// before the operation takes its lock, the built-in clock when the operation
// first needs it (a lookup that finds nothing needs none).
class Now {
public:
    double get() noexcept {
        if (!known_) {
            value_ = qk::ttl::monotonic_seconds();
            known_ = true;
        }
        return value_;
    }

private:
    friend bool clock_prepare(TTLCacheObject* o, Now* now) noexcept;
    double value_ = 0.0;
    bool known_ = false;
};

// Reads the timer, if the cache has one. False with an exception set.
inline bool clock_prepare(TTLCacheObject* o, Now* now) noexcept {
    if (!o->timer) [[likely]]
        return true;
    now->known_ = true;
    return call_timer(o->timer, &now->value_);
}

// A lifetime given by Python: seconds, > 0 (infinity: never expires). -1.0
// with an exception set.
inline double lifetime_from(PyObject* obj, const char* name) noexcept {
    const double t = PyFloat_AsDouble(obj);
    if (t == -1.0 && PyErr_Occurred()) return -1.0;
    if (!(t > 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s must be a positive number of seconds, not %R", name, obj);
        return -1.0;
    }
    return t;
}

inline double deadline_at(double now, double lifetime) noexcept { return now + lifetime; }

inline bool is_live(const TTLCacheObject* o, const CacheCore* c, const CacheNode* n, double now) noexcept {
    return qk::ttl::deadline_of(&o->expiry, qk::ttl::node_index(c, n)) > now;
}

// ---------------------------------------------------------------------------
// Operations on the cache and its lifetimes. The core and the index change
// together, with no Python code run in between; references leave through
// Dropped, to be released once both are consistent.
// ---------------------------------------------------------------------------

// Takes the live node in slot `slot` out of the table, the list and the index.
inline void remove_at(TTLCacheObject* o, CacheCore* c, size_t slot, Dropped& out) noexcept {
    qk::ttl::index_remove(&o->expiry, qk::ttl::node_index(c, c->slots[slot].node));
    qk::lru::cache_remove_at(c, slot, &out.key, &out.value);
    QK_CHECK_INDEX(o);
}

inline void remove_node(TTLCacheObject* o, CacheCore* c, CacheNode* n, Dropped& out) noexcept {
    remove_at(o, c, qk::lru::locate_node(c, n), out);
}

// Drops the entries expired at `now`, the earliest first, releasing each
// one's references as it goes (the cache is whole then; their finalisers may
// use it). It stops after as many as the cache held when it started, so that
// finalisers that keep adding expired entries cannot hold it forever.
size_t sweep(TTLCacheObject* o, double now) noexcept {
    size_t dropped = 0;
    const size_t budget = o->cache ? o->cache->size : 0;
    while (dropped < budget) {
        CacheCore* c = o->cache;  // a finaliser may have re-initialised the object
        if (!c) break;
        const int64_t e = qk::ttl::index_earliest(&o->expiry);
        if (e < 0 || qk::ttl::deadline_of(&o->expiry, static_cast<uint32_t>(e)) > now) break;
        Dropped gone;
        remove_node(o, c, qk::ttl::node_at(c, static_cast<uint32_t>(e)), gone);
        ++dropped;
    }
    return dropped;
}

// Drops the expired entry in slot `slot` for a lookup: its references are
// released once the lock is. Out of line, so that a hit carries none of it.
template <bool Count>
QK_NOINLINE PyObject* drop_expired(TTLCacheObject* o, CacheCore* c, size_t slot, PyObject* dflt, Locked& g) noexcept {
    Dropped gone;
    remove_at(o, c, slot, gone);
    if (Count) ++c->misses;
    g.unlock();
    return Py_NewRef(dflt);
}

// get (Touch: the entry becomes the most recent; Count: hits and misses are
// counted) and peek. New reference to the value, or to `dflt`; null with an
// exception set. An expired entry met here is dropped.
template <bool Touch, bool Count, class Key>
PyObject* op_read(TTLCacheObject* o, qk::native_long key, Key key_obj, PyObject* dflt, Now& now) noexcept {
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return nullptr;
    const qk::lru::Probe p = qk::lru::hash_get(c, qk::lru::slot_key(key), key_obj);
    if (p.index < 0) [[unlikely]]
        return nullptr;
    if (p.node) [[likely]] {
        // The deadline is in an array of its own: its fetch is started first
        // and overlaps with the recency list's (an expired entry moved to the
        // most recent end is removed all the same).
        const uint32_t i = qk::ttl::node_index(c, p.node);
        qk::prefetch(&o->expiry.life[i]);
        if (Touch) qk::lru::list_move_to_end(p.node, c);
        if (!(qk::ttl::deadline_of(&o->expiry, i) > now.get())) [[unlikely]]
            return drop_expired<Count>(o, c, static_cast<size_t>(p.index), dflt, g);
        if (Count) ++c->hits;
        return Py_NewRef(p.node->value);
    }
    if (Count) ++c->misses;
    return Py_NewRef(dflt);
}

// 1 present, 0 absent (or expired, and then dropped), -1 with an exception.
int op_has(TTLCacheObject* o, qk::native_long key, PyObject* key_obj, Now& now) noexcept {
    Dropped gone;
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return -1;
    const qk::lru::Probe p = qk::lru::hash_get(c, qk::lru::slot_key(key), key_obj);
    if (p.index < 0) [[unlikely]]
        return -1;
    if (!p.node) return 0;
    if (is_live(o, c, p.node, now.get())) return 1;
    remove_at(o, c, static_cast<size_t>(p.index), gone);
    return 0;
}

QK_COLD int raise_insert_failed() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Failed to insert into TTL cache");
    return -1;
}

// Sets key to value, expiring at `deadline`. 0, or -1 with an exception set.
//
// The core sets the key, with its one lookup, and the key's entry is then its
// most recent node: new, or one whose lifetime is renewed (the key's own, or
// the least recently used one, evicted in place for a new key). A full cache
// first drops the entry to expire first if it has expired (it is absent to
// every operation, whether or not the key is new), unless that is the least
// recently used one, which the core evicts itself. Until the core returns,
// the cache refuses every operation (a key comparison run by its lookup gets
// RuntimeError), so that nothing changes between the decisions taken here and
// what the core does; and the references an eviction releases are held here
// until the index knows of it.
int op_set(TTLCacheObject* o, qk::native_long key, PyObject* key_obj, PyObject* value, double deadline,
           double now) noexcept {
    Dropped gone, held;
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return -1;
    qk::ttl::ExpiryIndex* x = &o->expiry;
    if (!qk::ttl::index_reserve(x, c->capacity)) [[unlikely]]
        return raise_insert_failed();
    if (c->size >= c->capacity) {
        const int64_t e = qk::ttl::index_earliest(x);
        CacheNode* first = e >= 0 ? qk::ttl::node_at(c, static_cast<uint32_t>(e)) : nullptr;
        if (first && first != c->head && !(qk::ttl::deadline_of(x, static_cast<uint32_t>(e)) > now)) {
            remove_node(o, c, first, gone);
        } else {
            held.key = Py_NewRef(c->head->key_obj);
            held.value = Py_NewRef(c->head->value);
        }
    }
    const size_t before = c->size;
    ++o->inserting;
    const Py_ssize_t rc = qk::lru::cache_set(c, key, key_obj, value);
    --o->inserting;
    if (rc != qk::shared::func_success()) [[unlikely]]
        return raise_insert_failed();
    CacheNode* n = c->tail;
    const uint32_t i = qk::ttl::node_index(c, n);
    if (c->size == before) {
        qk::ttl::index_remove(x, i);
    } else if (i >= x->life_len && !qk::ttl::index_cover(x, i, c->capacity)) [[unlikely]] {
        // A node past the reservation (the core handed one out of order) and
        // no memory to cover it: undo the insertion.
        Dropped undone;
        qk::lru::cache_remove_at(c, qk::lru::locate_node(c, n), &undone.key, &undone.value);
        return raise_insert_failed();
    }
    qk::ttl::index_insert(x, i, deadline);
    QK_CHECK_INDEX(o);
    if (c->size == c->capacity) {
        // The next insertion of a new key removes the entry to expire first
        // or the least recently used one, starting at its slot: fetch both
        // while the caller goes on.
        const int64_t next = qk::ttl::index_earliest(x);
        if (next >= 0)
            qk::prefetch(&c->slots[qk::lru::home_slot(c, qk::ttl::node_at(c, static_cast<uint32_t>(next))->key)]);
        qk::prefetch(&c->slots[qk::lru::home_slot(c, c->head->key)]);
    }
    return 0;
}

// 1 removed (the value's reference moves to *value), 0 absent or expired
// (dropped), -1 with an exception set.
int op_pop(TTLCacheObject* o, qk::native_long key, PyObject* key_obj, PyObject** value, Now& now) noexcept {
    Dropped gone;
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return -1;
    const qk::lru::Probe p = qk::lru::hash_get(c, qk::lru::slot_key(key), key_obj);
    if (p.index < 0) [[unlikely]]
        return -1;
    if (!p.node) return 0;
    const bool live = is_live(o, c, p.node, now.get());
    remove_at(o, c, static_cast<size_t>(p.index), gone);
    if (!live) return 0;
    *value = std::exchange(gone.value, nullptr);
    return 1;
}

int op_delete(TTLCacheObject* o, qk::native_long key, PyObject* key_obj, Now& now) noexcept {
    PyObject* value;
    const int r = op_pop(o, key, key_obj, &value, now);
    qk::Ref removed = qk::Ref::steal(r > 0 ? value : nullptr);
    return r < 0 ? -1 : 0;
}

// Empties the cache and resets the counters. 0, or -1 with an exception set.
int op_clear(TTLCacheObject* o) noexcept {
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return -1;
    qk::ttl::index_free(&o->expiry);  // before the core releases anything
    qk::lru::cache_clear(c);
    return 0;
}

// The number of live entries, after dropping the expired ones; -1 with an
// exception set.
Py_ssize_t op_length(TTLCacheObject* o, double now) noexcept {
    Locked g(&o->lock);
    if (!locked_cache(g, o)) [[unlikely]]
        return -1;
    sweep(o, now);
    if (!locked_cache(g, o)) [[unlikely]]
        return -1;
    return static_cast<Py_ssize_t>(o->cache->size);
}

// How many expired entries were dropped; -1 with an exception set.
Py_ssize_t op_expire(TTLCacheObject* o, double now) noexcept {
    Locked g(&o->lock);
    if (!locked_cache(g, o)) [[unlikely]]
        return -1;
    return static_cast<Py_ssize_t>(sweep(o, now));
}

enum class Collect { keys, values, items, keys_reversed, lifetimes };

// A new list of the live entries' keys, values, (key, value) pairs or
// (key, value, seconds left) triples, least recently used first (most
// recently used first for keys_reversed). The expired entries are dropped
// first. Allocating may run a collection and with it finalisers that change
// the cache: everything is allocated before the cache is read, and a cache
// that changed meanwhile is listed again.
PyObject* op_collect(TTLCacheObject* o, Collect what, double now) noexcept {
    Locked g(&o->lock);
    for (;;) {
        if (!locked_cache(g, o)) return nullptr;
        sweep(o, now);
        CacheCore* c = locked_cache(g, o);
        if (!c) return nullptr;
        const size_t n = c->size;
        qk::Ref list = qk::Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!list) return nullptr;
        const Py_ssize_t width = what == Collect::items ? 2 : what == Collect::lifetimes ? 3 : 0;
        qk::Ref left;
        for (size_t i = 0; width && i < n; ++i) {
            PyObject* t = PyTuple_New(width);
            if (!t) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
            if (what == Collect::lifetimes) {
                PyObject* f = PyFloat_FromDouble(0.0);
                if (!f) return nullptr;
                PyTuple_SET_ITEM(t, 2, f);
            }
        }
        if (o->cache != c || c->size != n) [[unlikely]]
            continue;
        const int64_t e = qk::ttl::index_earliest(&o->expiry);
        if (e >= 0 && !(qk::ttl::deadline_of(&o->expiry, static_cast<uint32_t>(e)) > now)) [[unlikely]]
            continue;
        Py_ssize_t i = 0;
        const bool backwards = what == Collect::keys_reversed;
        for (CacheNode* node = backwards ? c->tail : c->head; node; node = backwards ? node->prev : node->next, ++i) {
            PyObject* item = PyList_GET_ITEM(list.get(), i);
            switch (what) {
                case Collect::keys:
                case Collect::keys_reversed:
                    PyList_SET_ITEM(list.get(), i, Py_NewRef(node->key_obj));
                    break;
                case Collect::values:
                    PyList_SET_ITEM(list.get(), i, Py_NewRef(node->value));
                    break;
                case Collect::lifetimes: {
                    // A fresh float: the one allocated above is not shared yet.
                    PyFloatObject* f = reinterpret_cast<PyFloatObject*>(PyTuple_GET_ITEM(item, 2));
                    f->ob_fval = qk::ttl::deadline_of(&o->expiry, qk::ttl::node_index(c, node)) - now;
                    [[fallthrough]];
                }
                case Collect::items:
                    PyTuple_SET_ITEM(item, 0, Py_NewRef(node->key_obj));
                    PyTuple_SET_ITEM(item, 1, Py_NewRef(node->value));
                    break;
            }
        }
        return list.release();
    }
}

// Removes the least recently used live entry: a new (key, value) pair, or
// null with KeyError when there is none (or another error).
PyObject* op_popitem(TTLCacheObject* o, double now) noexcept {
    qk::Ref pair = qk::Ref::steal(PyTuple_New(2));  // first: allocating may run finalisers
    if (!pair) return nullptr;
    Dropped gone;
    {
        Locked g(&o->lock);
        if (!locked_cache(g, o)) [[unlikely]]
            return nullptr;
        sweep(o, now);
        CacheCore* c = locked_cache(g, o);
        if (!c) [[unlikely]]
            return nullptr;
        if (!c->head) {
            PyErr_SetString(PyExc_KeyError, "popitem(): TTLCache is empty");
            return nullptr;
        }
        remove_node(o, c, c->head, gone);
    }
    PyTuple_SET_ITEM(pair.get(), 0, std::exchange(gone.key, nullptr));
    PyTuple_SET_ITEM(pair.get(), 1, std::exchange(gone.value, nullptr));
    return pair.release();
}

// The key of the least (Head) or most recently used live entry, or None.
template <bool Head>
PyObject* op_end_key(TTLCacheObject* o, double now) noexcept {
    Locked g(&o->lock);
    if (!locked_cache(g, o)) [[unlikely]]
        return nullptr;
    sweep(o, now);
    CacheCore* c = locked_cache(g, o);
    if (!c) [[unlikely]]
        return nullptr;
    CacheNode* n = Head ? c->head : c->tail;
    return Py_NewRef(n ? n->key_obj : Py_None);
}

// ---------------------------------------------------------------------------
// Native method table entries
// ---------------------------------------------------------------------------

// The clock for a native entry; false with the entry's traceback added.
inline bool vt_clock(TTLCacheObject* o, Now* now, const char* where) noexcept {
    const bool ok = clock_prepare(o, now);
    if (!ok) [[unlikely]]
        qk::add_traceback(where);
    return ok;
}

void vt_clear(LRUCacheObject* self) noexcept {
    if (op_clear(as_ttl(self)) < 0) qk::add_traceback(QK_WHERE("clear"));
}

// Cannot fail: a timer error is reported as unraisable, and the entries
// stored are counted.
size_t vt_length(LRUCacheObject* self) noexcept {
    TTLCacheObject* o = as_ttl(self);
    if (!o->cache) return 0;
    PyObject* saved = PyErr_GetRaisedException();
    Now now;
    Py_ssize_t n = clock_prepare(o, &now) ? op_length(o, now.get()) : -1;
    if (n < 0) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(o));
        n = o->cache ? static_cast<Py_ssize_t>(o->cache->size) : 0;
    }
    PyErr_SetRaisedException(saved);
    return static_cast<size_t>(n);
}

int vt__has(LRUCacheObject* self, qk::native_long key, PyObject* key_obj) noexcept {
    TTLCacheObject* o = as_ttl(self);
    Now now;
    int r = vt_clock(o, &now, QK_WHERE("_has")) ? op_has(o, key, key_obj, now) : -1;
    if (r < 0) return qk::fail_as(0, QK_WHERE("_has"));
    return r;
}

PyObject* missing_sentinel() noexcept;

PyObject* vt__get(LRUCacheObject* self, qk::native_long key, PyObject* key_obj, qk::OptArgs<PyObject*>* opt) noexcept {
    TTLCacheObject* o = as_ttl(self);
    Now now;
    if (!vt_clock(o, &now, QK_WHERE("_get"))) return nullptr;
    PyObject* r = op_read<true, true>(o, key, key_obj, qk::opt_or(opt, missing_sentinel()), now);
    if (!r) return qk::fail(QK_WHERE("_get"));
    return r;
}

int set_with_lifetime(TTLCacheObject* o, qk::native_long key, PyObject* key_obj, PyObject* value,
                      double lifetime) noexcept {
    Now now;
    if (!clock_prepare(o, &now)) return -1;
    return op_set(o, key, key_obj, value, deadline_at(now.get(), lifetime), now.get());
}

void vt__set(LRUCacheObject* self, qk::native_long key, PyObject* key_obj, PyObject* value) noexcept {
    TTLCacheObject* o = as_ttl(self);
    if (set_with_lifetime(o, key, key_obj, value, o->ttl) < 0) qk::add_traceback(QK_WHERE("_set"));
}

void vt__delete(LRUCacheObject* self, qk::native_long key, PyObject* key_obj) noexcept {
    TTLCacheObject* o = as_ttl(self);
    Now now;
    if (!vt_clock(o, &now, QK_WHERE("_delete")) || op_delete(o, key, key_obj, now) < 0)
        qk::add_traceback(QK_WHERE("_delete"));
}

PyObject* vt__pop(LRUCacheObject* self, qk::native_long key, PyObject* key_obj, qk::OptArgs<PyObject*>* opt) noexcept {
    TTLCacheObject* o = as_ttl(self);
    Now now;
    PyObject* value;
    int r = vt_clock(o, &now, QK_WHERE("_pop")) ? op_pop(o, key, key_obj, &value, now) : -1;
    if (r > 0) return value;
    if (r == 0) return Py_NewRef(qk::opt_or(opt, missing_sentinel()));
    return qk::fail(QK_WHERE("_pop"));
}

PyObject* vt_get(LRUCacheObject* self, PyObject* key_obj, qk::OptArgs<PyObject*>* opt) noexcept {
    TTLCacheObject* o = as_ttl(self);
    qk::native_long key;
    Now now;
    PyObject* r = native_key(key_obj, &key) && clock_prepare(o, &now)
                      ? op_read<true, true>(o, key, key_obj, qk::opt_or(opt, Py_None), now)
                      : nullptr;
    if (!r) return qk::fail(QK_WHERE("get"));
    return r;
}

void vt_set(LRUCacheObject* self, PyObject* key_obj, PyObject* value) noexcept {
    TTLCacheObject* o = as_ttl(self);
    qk::native_long key;
    if (!native_key(key_obj, &key) || set_with_lifetime(o, key, key_obj, value, o->ttl) < 0)
        qk::add_traceback(QK_WHERE("set"));
}

void vt_delete(LRUCacheObject* self, PyObject* key_obj) noexcept {
    TTLCacheObject* o = as_ttl(self);
    qk::native_long key;
    Now now;
    if (!native_key(key_obj, &key) || !clock_prepare(o, &now) || op_delete(o, key, key_obj, now) < 0)
        qk::add_traceback(QK_WHERE("delete"));
}

PyObject* vt_pop(LRUCacheObject* self, PyObject* key_obj, qk::OptArgs<PyObject*>* opt) noexcept {
    TTLCacheObject* o = as_ttl(self);
    qk::native_long key;
    Now now;
    PyObject* value;
    int r = native_key(key_obj, &key) && clock_prepare(o, &now) ? op_pop(o, key, key_obj, &value, now) : -1;
    if (r < 0) return qk::fail(QK_WHERE("pop"));
    return r > 0 ? value : Py_NewRef(qk::opt_or(opt, Py_None));
}

PyObject* collect(TTLCacheObject* o, Collect what, const char* where) noexcept {
    Now now;
    PyObject* r = clock_prepare(o, &now) ? op_collect(o, what, now.get()) : nullptr;
    if (!r) return qk::fail(where);
    return r;
}

PyObject* vt__collect_keys(LRUCacheObject* self) noexcept {
    return collect(as_ttl(self), Collect::keys, QK_WHERE("_collect_keys"));
}
PyObject* vt__collect_values(LRUCacheObject* self) noexcept {
    return collect(as_ttl(self), Collect::values, QK_WHERE("_collect_values"));
}
PyObject* vt__collect_items(LRUCacheObject* self) noexcept {
    return collect(as_ttl(self), Collect::items, QK_WHERE("_collect_items"));
}

Py_ssize_t vt_expire(quartz_kit::TTLCache* o) noexcept {
    Now now;
    Py_ssize_t n = clock_prepare(o, &now) ? op_expire(o, now.get()) : -1;
    if (n < 0) return qk::fail_as(n, QK_WHERE("expire"));
    return n;
}

void vt__set_ttl(quartz_kit::TTLCache* o, qk::native_long key, PyObject* key_obj, PyObject* value,
                 double ttl) noexcept {
    if (!(ttl > 0.0)) {
        PyErr_Format(PyExc_ValueError, "ttl must be a positive number of seconds, not %R",
                     qk::Ref::steal(PyFloat_FromDouble(ttl)).get());
    } else if (set_with_lifetime(o, key, key_obj, value, ttl) == 0) {
        return;
    }
    qk::add_traceback(QK_WHERE("_set_ttl"));
}

void vt_set_ttl(quartz_kit::TTLCache* o, PyObject* key_obj, PyObject* value, double ttl) noexcept {
    qk::native_long key;
    if (!native_key(key_obj, &key)) {
        qk::add_traceback(QK_WHERE("set_ttl"));
        return;
    }
    vt__set_ttl(o, key, key_obj, value, ttl);
    if (PyErr_Occurred()) qk::add_traceback(QK_WHERE("set_ttl"));
}

// `_get` for a key given by its native key and an equality test.
PyObject* vt__get_matching(LRUCacheObject* self, qk::native_long key, quartz_kit::LRUCacheKeyMatch equal, void* context,
                           qk::OptArgs<PyObject*>* opt) noexcept {
    TTLCacheObject* o = as_ttl(self);
    const qk::lru::KeyTest test{equal, context};
    Now now;
    if (!vt_clock(o, &now, QK_WHERE("_get_matching"))) return nullptr;
    PyObject* r = op_read<true, true>(o, key, &test, qk::opt_or(opt, missing_sentinel()), now);
    return r ? r : qk::fail(QK_WHERE("_get_matching"));
}

const TTLCacheVTable vtable = {
    .lru =
        {
            .clear = vt_clear,
            .length = vt_length,
            ._has = vt__has,
            ._get = vt__get,
            ._set = vt__set,
            ._delete = vt__delete,
            ._pop = vt__pop,
            ._lock_it = qk::cache::vt_lock_it<TTLCacheTraits>,
            ._unlock_it = qk::cache::vt_unlock_it<TTLCacheTraits>,
            .has = qk::cache::vt_has<TTLCacheTraits, vt__has>,
            .get = vt_get,
            .set = vt_set,
            .delete_ = vt_delete,
            .pop = vt_pop,
            ._collect_keys = vt__collect_keys,
            ._collect_values = vt__collect_values,
            ._collect_items = vt__collect_items,
            ._get_matching = vt__get_matching,
        },
    .expire = vt_expire,
    ._set_ttl = vt__set_ttl,
    .set_ttl = vt_set_ttl,
};

// ---------------------------------------------------------------------------
// Python methods
// ---------------------------------------------------------------------------

// The shared start of the methods taking a key: parse the arguments, hash
// the key and read the clock (before anything is locked). False with an
// exception set and the method's traceback entry added.
template <size_t N>
inline bool key_call(PyObject* self, qk::Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject* (&a)[N], qk::native_long* key, Now* now, const char* where) noexcept {
    const bool ok = sig.parse(args, nargs, kwnames, a) && native_key(a[0], key) && clock_prepare(as_ttl(self), now);
    if (!ok) [[unlikely]]
        qk::add_traceback(where);
    return ok;
}

template <bool Touch>
PyObject* py_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{Touch ? "get" : "peek", {"key", "default"}, 2, 1};
    const char* const where = Touch ? QK_WHERE("get") : QK_WHERE("peek");
    PyObject* a[2];
    qk::native_long key;
    Now now;
    if (!key_call(self, sig, args, nargs, kwnames, a, &key, &now, where)) return nullptr;
    PyObject* r = op_read<Touch, Touch>(as_ttl(self), key, a[0], a[1] ? a[1] : Py_None, now);
    if (!r) [[unlikely]]
        return qk::fail(where);
    return r;
}

PyObject* py_has(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"has", {"key"}, 1, 1};
    PyObject* a[1];
    qk::native_long key;
    Now now;
    if (!key_call(self, sig, args, nargs, kwnames, a, &key, &now, QK_WHERE("has"))) return nullptr;
    int r = op_has(as_ttl(self), key, a[0], now);
    if (r < 0) [[unlikely]]
        return qk::fail(QK_WHERE("has"));
    return PyBool_FromLong(r);
}

PyObject* py_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<3> sig{"set", {"key", "value", "ttl"}, 3, 2};
    PyObject* a[3];
    qk::native_long key;
    Now now;
    TTLCacheObject* o = as_ttl(self);
    double lifetime = o->ttl;
    if (!sig.parse(args, nargs, kwnames, a) ||
        (a[2] && a[2] != Py_None && (lifetime = lifetime_from(a[2], "ttl")) < 0) || !native_key(a[0], &key) ||
        !clock_prepare(o, &now) || op_set(o, key, a[0], a[1], deadline_at(now.get(), lifetime), now.get()) < 0)
        [[unlikely]]
        return qk::fail(QK_WHERE("set"));
    Py_RETURN_NONE;
}

PyObject* py_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"delete", {"key"}, 1, 1};
    PyObject* a[1];
    qk::native_long key;
    Now now;
    if (!key_call(self, sig, args, nargs, kwnames, a, &key, &now, QK_WHERE("delete"))) return nullptr;
    if (op_delete(as_ttl(self), key, a[0], now) < 0) [[unlikely]]
        return qk::fail(QK_WHERE("delete"));
    Py_RETURN_NONE;
}

PyObject* py_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"pop", {"key", "default"}, 2, 1};
    PyObject* a[2];
    qk::native_long key;
    Now now;
    if (!key_call(self, sig, args, nargs, kwnames, a, &key, &now, QK_WHERE("pop"))) return nullptr;
    PyObject* value;
    int r = op_pop(as_ttl(self), key, a[0], &value, now);
    if (r < 0) [[unlikely]]
        return qk::fail(QK_WHERE("pop"));
    return r > 0 ? value : Py_NewRef(a[1] ? a[1] : Py_None);
}

// A get that inserts `default` (with the cache's lifetime) on a miss: the
// value, or the default now stored. Counted as get counts.
PyObject* py_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<2> sig{"setdefault", {"key", "default"}, 2, 1};
    PyObject* a[2];
    qk::native_long key;
    Now now;
    TTLCacheObject* o = as_ttl(self);
    if (!key_call(self, sig, args, nargs, kwnames, a, &key, &now, QK_WHERE("setdefault"))) return nullptr;
    PyObject* dflt = a[1] ? a[1] : Py_None;
    PyObject* absent = missing_sentinel();
    qk::Ref r = qk::Ref::steal(op_read<true, true>(o, key, a[0], absent, now));
    if (r && r.get() != absent) return r.release();
    if (!r || op_set(o, key, a[0], dflt, deadline_at(now.get(), o->ttl), now.get()) < 0)
        return qk::fail(QK_WHERE("setdefault"));
    return Py_NewRef(dflt);
}

// Sets the entries of a mapping (its keys(), in order) or of an iterable of
// (key, value) pairs, one by one: later ones are more recent. One clock
// reading for them all.
PyObject* py_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static qk::Signature<1> sig{"update", {"mapping_or_pairs"}, 1, 1};
    static const char where[] = QK_WHERE("update");
    TTLCacheObject* o = as_ttl(self);
    PyObject* a[1];
    Now now;
    if (!sig.parse(args, nargs, kwnames, a) || !clock_prepare(o, &now)) return qk::fail(where);
    const double deadline = deadline_at(now.get(), o->ttl);
    PyObject* src = a[0];
    // A mapping is whatever has keys(), as for dict.update.
    qk::Ref it = qk::Ref::steal(PyObject_GetAttrString(src, "keys"));
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return qk::fail(where);
        PyErr_Clear();
    }
    const bool is_mapping = static_cast<bool>(it);
    if (is_mapping) {
        it = qk::Ref::steal(PyObject_CallNoArgs(it.get()));
        if (!it) return qk::fail(where);
    }
    it = qk::Ref::steal(PyObject_GetIter(is_mapping ? it.get() : src));
    if (!it) return qk::fail(where);
    for (Py_ssize_t n = 0;; ++n) {
        qk::Ref item = qk::Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) return qk::fail(where);
            break;
        }
        qk::Ref key, value;
        if (is_mapping) {
            key = item;
            value = qk::Ref::steal(PyObject_GetItem(src, key.get()));
        } else {
            qk::Ref pair = qk::Ref::steal(PySequence_Fast(item.get(), ""));
            if (!pair) {
                PyErr_Format(PyExc_TypeError, "cannot convert TTLCache update sequence element #%zd to a sequence", n);
                return qk::fail(where);
            }
            if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
                PyErr_Format(PyExc_ValueError, "TTLCache update sequence element #%zd has length %zd; 2 is required", n,
                             PySequence_Fast_GET_SIZE(pair.get()));
                return qk::fail(where);
            }
            key = qk::Ref::borrow(PySequence_Fast_GET_ITEM(pair.get(), 0));
            value = qk::Ref::borrow(PySequence_Fast_GET_ITEM(pair.get(), 1));
        }
        qk::native_long k;
        if (!value || !native_key(key.get(), &k) || op_set(o, k, key.get(), value.get(), deadline, now.get()) < 0)
            return qk::fail(where);
    }
    Py_RETURN_NONE;
}

PyObject* py_popitem(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Now now;
    PyObject* r = qk::check_no_args("popitem", nargs, kwnames) && clock_prepare(as_ttl(self), &now)
                      ? op_popitem(as_ttl(self), now.get())
                      : nullptr;
    if (!r) return qk::fail(QK_WHERE("popitem"));
    return r;
}

PyObject* py_clear(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("clear", nargs, kwnames) || op_clear(as_ttl(self)) < 0) return qk::fail(QK_WHERE("clear"));
    Py_RETURN_NONE;
}

PyObject* py_expire(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Now now;
    Py_ssize_t n = qk::check_no_args("expire", nargs, kwnames) && clock_prepare(as_ttl(self), &now)
                       ? op_expire(as_ttl(self), now.get())
                       : -1;
    if (n < 0) return qk::fail(QK_WHERE("expire"));
    return PyLong_FromSsize_t(n);
}

PyObject* py_length(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Now now;
    Py_ssize_t n = qk::check_no_args("length", nargs, kwnames) && clock_prepare(as_ttl(self), &now)
                       ? op_length(as_ttl(self), now.get())
                       : -1;
    if (n < 0) return qk::fail(QK_WHERE("length"));
    return PyLong_FromSsize_t(n);
}

PyObject* py_reset_stats(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    TTLCacheObject* o = as_ttl(self);
    if (!qk::check_no_args("reset_stats", nargs, kwnames)) return qk::fail(QK_WHERE("reset_stats"));
    Locked g(&o->lock);
    CacheCore* c = locked_cache(g, o);
    if (!c) return qk::fail(QK_WHERE("reset_stats"));
    c->hits = c->misses = 0;
    Py_RETURN_NONE;
}

template <Collect what>
PyObject* py_collect(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"keys", "values", "items", "__reversed__", "__getstate__"};
    static const char* const wheres[] = {QK_WHERE("keys"), QK_WHERE("values"), QK_WHERE("items"),
                                         QK_WHERE("__reversed__"), QK_WHERE("__getstate__")};
    const int i = static_cast<int>(what);
    if (!qk::check_no_args(names[i], nargs, kwnames)) return qk::fail(wheres[i]);
    qk::Ref list = qk::Ref::steal(collect(as_ttl(self), what, wheres[i]));
    if (what != Collect::keys_reversed || !list) return list.release();
    return PyObject_GetIter(list.get());
}

PyObject* tp_iter(PyObject* self) noexcept {
    qk::Ref keys = qk::Ref::steal(collect(as_ttl(self), Collect::keys, QK_WHERE("__iter__")));
    if (!keys) return nullptr;
    return PyObject_GetIter(keys.get());
}

PyObject* py_iter_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!qk::check_no_args("__iter__", nargs, kwnames)) return qk::fail(QK_WHERE("__iter__"));
    return tp_iter(self);
}

// Restores the entries listed by __getstate__: (key, value, seconds left)
// triples, least recently used first; those with no time left are skipped.
// One clock reading for them all.
PyObject* py_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char where[] = QK_WHERE("__setstate__");
    TTLCacheObject* o = as_ttl(self);
    Now now;
    if (!qk::check_one_arg("__setstate__", nargs, kwnames) || !clock_prepare(o, &now)) return qk::fail(where);
    qk::Ref it = qk::Ref::steal(PyObject_GetIter(args[0]));
    if (!it) return qk::fail(where);
    for (;;) {
        qk::Ref item = qk::Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) return qk::fail(where);
            break;
        }
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 3) {
            PyErr_SetString(PyExc_TypeError, "TTLCache state must hold (key, value, seconds left) tuples");
            return qk::fail(where);
        }
        PyObject* key_obj = PyTuple_GET_ITEM(item.get(), 0);
        const double left = PyFloat_AsDouble(PyTuple_GET_ITEM(item.get(), 2));
        if (left == -1.0 && PyErr_Occurred()) return qk::fail(where);
        if (!(left > 0.0)) continue;
        qk::native_long key;
        if (!native_key(key_obj, &key) ||
            op_set(o, key, key_obj, PyTuple_GET_ITEM(item.get(), 1), deadline_at(now.get(), left), now.get()) < 0)
            return qk::fail(where);
    }
    Py_RETURN_NONE;
}

PyObject* py_reduce(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (qk::check_no_args("__reduce__", nargs, kwnames)) {
        PyErr_SetString(PyExc_TypeError, "TTLCache cannot be pickled");
        PyObject* exc = PyErr_GetRaisedException();
        qk::Ref note = qk::Ref::steal(PyUnicode_FromString("call quartz_kit.enable_pickling() once to allow it"));
        if (note) {
            qk::Ref r = qk::Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
            if (!r) PyErr_Clear();
        } else {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(exc);
    }
    return qk::fail(QK_WHERE("__reduce__"));
}

PyObject* py_sizeof(PyObject* self, PyObject*) noexcept {
    TTLCacheObject* o = as_ttl(self);
    size_t total = static_cast<size_t>(Py_TYPE(self)->tp_basicsize);
    if (CacheCore* c = o->cache) {
        total += qk::lru::cache_memory(c) + o->expiry.life_len * sizeof(qk::ttl::Lifetime) +
                 o->expiry.heap_len * sizeof(uint32_t);
    }
    return PyLong_FromSize_t(total);
}

#define QK_FAST(f) qk::as_method(f), METH_FASTCALL | METH_KEYWORDS

PyMethodDef methods[] = {
    {"get", QK_FAST(py_read<true>),
     "get($self, key, default=None)\n--\n\n"
     "The value of key if it is present and not expired (the entry becomes the most recently used), "
     "else default."},
    {"set", QK_FAST(py_set),
     "set($self, key, value, ttl=None)\n--\n\n"
     "Store value under key, the most recently used entry, expiring ttl seconds from now (the cache's "
     "ttl when None). A full cache first drops an expired entry, else the least recently used one."},
    {"peek", QK_FAST(py_read<false>),
     "peek($self, key, default=None)\n--\n\n"
     "The value of key if it is present and not expired, else default; recency is left as it is."},
    {"has", QK_FAST(py_has),
     "has($self, key)\n--\n\nWhether key is present and not expired; recency is left as it is."},
    {"delete", QK_FAST(py_delete), "delete($self, key)\n--\n\nRemove key if present; an absent key is no error."},
    {"pop", QK_FAST(py_pop),
     "pop($self, key, default=None)\n--\n\nRemove key and return its value if it was live, else return default."},
    {"setdefault", QK_FAST(py_setdefault),
     "setdefault($self, key, default=None)\n--\n\n"
     "The value of key if it is live (as get), else store default under key with the cache's ttl and return it."},
    {"update", QK_FAST(py_update),
     "update($self, mapping_or_pairs, /)\n--\n\n"
     "Set every entry of a mapping, or every (key, value) pair of an iterable, in order, with the cache's ttl."},
    {"popitem", QK_FAST(py_popitem),
     "popitem($self, /)\n--\n\n"
     "Remove and return the least recently used live (key, value) pair; KeyError when there is none."},
    {"expire", QK_FAST(py_expire),
     "expire($self, /)\n--\n\nDrop every expired entry now; return how many were dropped."},
    {"clear", QK_FAST(py_clear), "clear($self, /)\n--\n\nRemove every entry and reset hits and misses."},
    {"length", QK_FAST(py_length), "length($self, /)\n--\n\nThe number of live entries (as len())."},
    {"keys", QK_FAST(py_collect<Collect::keys>),
     "keys($self, /)\n--\n\nA list of the live keys, least recently used first."},
    {"values", QK_FAST(py_collect<Collect::values>),
     "values($self, /)\n--\n\nA list of the live values, least recently used first."},
    {"items", QK_FAST(py_collect<Collect::items>),
     "items($self, /)\n--\n\nA list of the live (key, value) pairs, least recently used first."},
    {"reset_stats", QK_FAST(py_reset_stats), "reset_stats($self, /)\n--\n\nSet hits and misses back to 0."},
    {"_lock_it", QK_FAST(qk::cache::py_lock_it<TTLCacheTraits>),
     "_lock_it($self, /)\n--\n\nTake the lock for several operations (nothing unless thread_safe)."},
    {"_unlock_it", QK_FAST(qk::cache::py_unlock_it<TTLCacheTraits>),
     "_unlock_it($self, /)\n--\n\nGive back a hold taken by _lock_it."},
    {"__enter__", QK_FAST(qk::cache::py_enter<TTLCacheTraits>),
     "__enter__($self, /)\n--\n\nHold the lock for a with block (nothing for a cache that is not thread-safe)."},
    {"__exit__", QK_FAST(qk::cache::py_exit<TTLCacheTraits>),
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nRelease the hold taken by __enter__."},
    {"__iter__", qk::as_method(py_iter_method), METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__iter__($self, /)\n--\n\nIterate over the live keys, least recently used first."},
    {"__reversed__", QK_FAST(py_collect<Collect::keys_reversed>),
     "__reversed__($self, /)\n--\n\nIterate over the live keys, most recently used first."},
    {"__getstate__", QK_FAST(py_collect<Collect::lifetimes>),
     "__getstate__($self, /)\n--\n\n"
     "A list of (key, value, seconds left) for the live entries, least recently used first."},
    {"__setstate__", QK_FAST(py_setstate),
     "__setstate__($self, state, /)\n--\n\nSet the entries listed by __getstate__, with the time they had left."},
    {"__reduce__", QK_FAST(py_reduce),
     "__reduce__($self, /)\n--\n\nRefused: call quartz_kit.enable_pickling() to pickle and copy caches."},
    {"__sizeof__", py_sizeof, METH_NOARGS,
     "__sizeof__($self, /)\n--\n\nSize of the object and its native memory, in bytes."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "__class_getitem__($cls, item, /)\n--\n\nSee PEP 585."},
    {nullptr, nullptr, 0, nullptr},
};

#undef QK_FAST

// ---------------------------------------------------------------------------
// Protocol slots and properties
// ---------------------------------------------------------------------------

Py_ssize_t mp_length(PyObject* self) noexcept {
    Now now;
    Py_ssize_t n = clock_prepare(as_ttl(self), &now) ? op_length(as_ttl(self), now.get()) : -1;
    if (n < 0) return qk::fail_as(n, QK_WHERE("__len__"));
    return n;
}

int sq_contains(PyObject* self, PyObject* key_obj) noexcept {
    qk::native_long key;
    Now now;
    int r =
        native_key(key_obj, &key) && clock_prepare(as_ttl(self), &now) ? op_has(as_ttl(self), key, key_obj, now) : -1;
    if (r < 0) [[unlikely]]
        return qk::fail_as(-1, QK_WHERE("__contains__"));
    return r;
}

PyObject* mp_subscript(PyObject* self, PyObject* key_obj) noexcept {
    qk::native_long key;
    Now now;
    if (!native_key(key_obj, &key) || !clock_prepare(as_ttl(self), &now)) [[unlikely]]
        return qk::fail(QK_WHERE("__getitem__"));
    PyObject* absent = missing_sentinel();
    qk::Ref r = qk::Ref::steal(op_read<true, true>(as_ttl(self), key, key_obj, absent, now));
    if (!r) [[unlikely]]
        return qk::fail(QK_WHERE("__getitem__"));
    if (r.get() == absent) [[unlikely]] {
        qk::raise_key_error(key_obj);
        return qk::fail(QK_WHERE("__getitem__"));
    }
    return r.release();
}

int mp_ass_subscript(PyObject* self, PyObject* key_obj, PyObject* value) noexcept {
    TTLCacheObject* o = as_ttl(self);
    const char* where = value ? QK_WHERE("__setitem__") : QK_WHERE("__delitem__");
    qk::native_long key;
    Now now;
    if (!native_key(key_obj, &key) || !clock_prepare(o, &now)) [[unlikely]]
        return qk::fail_as(-1, where);
    if (value) {
        if (op_set(o, key, key_obj, value, deadline_at(now.get(), o->ttl), now.get()) < 0) [[unlikely]]
            return qk::fail_as(-1, where);
        return 0;
    }
    PyObject* value_out;
    const int r = op_pop(o, key, key_obj, &value_out, now);
    if (r <= 0) [[unlikely]] {
        if (r == 0) qk::raise_key_error(key_obj);
        return qk::fail_as(-1, where);
    }
    qk::Ref removed = qk::Ref::steal(value_out);
    return 0;
}

PyObject* get_ttl(PyObject* self, void*) noexcept {
    TTLCacheObject* o = as_ttl(self);
    if (!ready(o, QK_WHERE("ttl.__get__"))) return nullptr;
    return PyFloat_FromDouble(o->ttl);
}

PyObject* get_timer(PyObject* self, void*) noexcept {
    TTLCacheObject* o = as_ttl(self);
    if (!ready(o, QK_WHERE("timer.__get__"))) return nullptr;
    return Py_NewRef(o->timer ? o->timer : Py_None);
}

template <bool Head>
PyObject* get_end(PyObject* self, void*) noexcept {
    Now now;
    PyObject* r = clock_prepare(as_ttl(self), &now) ? op_end_key<Head>(as_ttl(self), now.get()) : nullptr;
    if (!r) return qk::fail(Head ? QK_WHERE("head.__get__") : QK_WHERE("tail.__get__"));
    return r;
}

PyGetSetDef getset[] = {
    {"capacity", qk::cache::get_capacity<TTLCacheTraits>, nullptr, "The most entries the cache holds.", nullptr},
    {"ttl", get_ttl, nullptr, "Seconds an entry set without a ttl of its own lives.", nullptr},
    {"timer", get_timer, nullptr, "The timer given at construction, or None for the built-in monotonic clock.",
     nullptr},
    {"thread_safe", qk::cache::get_thread_safe<TTLCacheTraits>, nullptr,
     "Whether the cache was built with its re-entrant lock.", nullptr},
    {"head", get_end<true>, nullptr, "Least recently used live key, or None if there is none.", nullptr},
    {"tail", get_end<false>, nullptr, "Most recently used live key, or None if there is none.", nullptr},
    {"hits", qk::cache::get_stat<TTLCacheTraits, true>, nullptr,
     "Lookups by get, [] and setdefault that found a live entry.", nullptr},
    {"misses", qk::cache::get_stat<TTLCacheTraits, false>, nullptr,
     "Lookups by get, [] and setdefault that found none (or an expired one).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMappingMethods as_mapping = {
    .mp_length = mp_length,
    .mp_subscript = mp_subscript,
    .mp_ass_subscript = mp_ass_subscript,
};

PySequenceMethods as_sequence = {
    .sq_length = mp_length,
    .sq_concat = nullptr,
    .sq_repeat = nullptr,
    .sq_item = nullptr,
    .was_sq_slice = nullptr,
    .sq_ass_item = nullptr,
    .was_sq_ass_slice = nullptr,
    .sq_contains = sq_contains,
};

// ---------------------------------------------------------------------------
// Construction, initialisation and destruction
// ---------------------------------------------------------------------------

PyObject* ttl_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);  // zero-filled: no cache, no lock handle, no timer
    if (!self) return nullptr;
    TTLCacheObject* o = as_ttl(self);
    o->vtab = &vtable;
    o->lock = qk::cache::lock_state(nullptr, false);
    return self;
}

// Releases state that no operation can reach any more.
void release_state(CacheCore* cache, qk::ttl::ExpiryIndex* index, PyThread_type_lock handle, qk::Ref timer) noexcept {
    qk::cache::release_state(cache, handle);
    qk::ttl::index_free(index);
    timer.reset();
}

int ttl_init(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    static qk::Signature<4> sig{"__init__", {"capacity", "ttl", "thread_safe", "timer"}, 2, 2};
    static const char where[] = QK_WHERE("__init__");
    TTLCacheObject* o = as_ttl(self);
    PyObject* a[4];
    if (!sig.parse_tuple(args, kwds, a)) return qk::fail_as(-1, where);
    const size_t capacity = qk::to_size_t(a[0]);
    if (capacity == static_cast<size_t>(-1) && PyErr_Occurred()) return qk::fail_as(-1, where);
    const double ttl = lifetime_from(a[1], "ttl");
    if (ttl < 0) return qk::fail_as(-1, where);
    int thread_safe = 0;
    if (a[2] && (thread_safe = PyObject_IsTrue(a[2])) < 0) return qk::fail_as(-1, where);
    PyObject* timer = a[3] && a[3] != Py_None ? a[3] : nullptr;
    if (timer && !PyCallable_Check(timer)) {
        PyErr_Format(PyExc_TypeError, "timer must be callable or None, not %.200s", Py_TYPE(timer)->tp_name);
        return qk::fail_as(-1, where);
    }
    if (o->inserting > 0 || qk::cache::state_in_use<TTLCacheTraits>(o)) {
        PyErr_SetString(PyExc_RuntimeError, "TTLCache cannot be re-initialised while it is in use");
        return qk::fail_as(-1, where);
    }
    PyThread_type_lock handle;
    CacheCore* cache = qk::cache::new_state(capacity, &handle);
    if (!cache) thread_safe = 0;
    CacheCore* old_cache = o->cache;
    qk::ttl::ExpiryIndex old_index = o->expiry;
    PyThread_type_lock old_handle = o->lock.handle;
    qk::Ref old_timer = qk::Ref::steal(o->timer);
    // The new state goes in before the old one is released: releasing entries
    // runs finalisers, which then find the new cache or none.
    o->cache = cache;
    o->expiry = qk::ttl::ExpiryIndex{};
    o->ttl = ttl;
    o->timer = cache ? Py_XNewRef(timer) : nullptr;
    o->inserting = 0;
    o->lock = qk::cache::lock_state(handle, thread_safe);
    release_state(old_cache, &old_index, old_handle, std::move(old_timer));
    if (!cache) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate TTL cache");
        return qk::fail_as(-1, where);
    }
    return 0;
}

int ttl_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    TTLCacheObject* o = as_ttl(self);
    Py_VISIT(o->timer);
    return qk::cache::visit_entries(o->cache, visit, arg);
}

// Breaks a cycle through the cache by emptying it and dropping the timer
// (the built-in clock takes over); the object stays usable for a finaliser
// that still reaches it.
int ttl_clear(PyObject* self) noexcept {
    TTLCacheObject* o = as_ttl(self);
    if (CacheCore* c = o->cache) {
        qk::ttl::index_free(&o->expiry);
        qk::lru::cache_clear(c);
    }
    Py_CLEAR(o->timer);
    return 0;
}

void ttl_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, ttl_dealloc) TTLCacheObject* o = as_ttl(self);
    qk::dealloc_guarded(QK_WHERE("__dealloc__"), [&] {
        CacheCore* cache = std::exchange(o->cache, nullptr);
        qk::ttl::ExpiryIndex index = std::exchange(o->expiry, qk::ttl::ExpiryIndex{});
        PyThread_type_lock handle = std::exchange(o->lock.handle, nullptr);
        qk::Ref timer = qk::Ref::steal(std::exchange(o->timer, nullptr));
        release_state(cache, &index, handle, std::move(timer));
    });
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// TTLCache(capacity=1000, ttl=60.0[, thread_safe=True][, timer=...]): the
// entries are not listed (a cache may hold millions), nor counted (that
// would read the timer).
PyObject* ttl_repr(PyObject* self) noexcept {
    TTLCacheObject* o = as_ttl(self);
    if (!o->cache) return PyUnicode_FromString("TTLCache(<not initialised>)");
    char* ttl = PyOS_double_to_string(o->ttl, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!ttl) return nullptr;
    PyObject* r;
    if (o->timer) {
        qk::Ref timer = qk::Ref::borrow(o->timer);
        r = PyUnicode_FromFormat("TTLCache(capacity=%zu, ttl=%s%s, timer=%R)", o->cache->capacity, ttl,
                                 is_thread_safe(o) ? ", thread_safe=True" : "", timer.get());
    } else {
        r = PyUnicode_FromFormat("TTLCache(capacity=%zu, ttl=%s%s)", o->cache->capacity, ttl,
                                 is_thread_safe(o) ? ", thread_safe=True" : "");
    }
    PyMem_Free(ttl);
    return r;
}

PyTypeObject TTLCacheType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quartz_kit.expiring_map.TTLCache",
    .tp_basicsize = sizeof(TTLCacheObject),
    .tp_itemsize = 0,
    .tp_dealloc = ttl_dealloc,
    .tp_repr = ttl_repr,
    .tp_as_sequence = &as_sequence,
    .tp_as_mapping = &as_mapping,
    // Final, like LRUCache; tracked by the cycle collector.
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc =
        "TTLCache(capacity, ttl, *, thread_safe=False, timer=None)\n--\n\n"
        "A least-recently-used cache whose entries expire ttl seconds after they were set.\n\n"
        "An expired entry is never returned and counts as absent; it is dropped when an operation "
        "meets it, and first when a full cache needs room.",
    .tp_traverse = ttl_traverse,
    .tp_clear = ttl_clear,
    .tp_iter = tp_iter,
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_init = ttl_init,
    .tp_new = ttl_new,
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

// recency_map's MISSING: absence for `_get` and `_pop`, the same object for
// both types, so that native code driving either through the LRUCache slots
// tells a miss alike. Also marks absence inside the module.
PyObject* missing = nullptr;

PyObject* missing_sentinel() noexcept { return missing; }

int setup_types(PyObject* module) noexcept { return qk::ready_type(module, &TTLCacheType, &vtable); }

int body(PyObject*) noexcept {
    qk::Ref lru_module = qk::Ref::steal(PyImport_ImportModule("quartz_kit.recency_map"));
    if (!lru_module) return -1;
    qk::Ref capi = qk::Ref::steal(PyObject_GetAttrString(lru_module.get(), "__pyx_capi__"));
    if (!capi) return -1;
    qk::Ref capsule = qk::Ref::steal(PyMapping_GetItemString(capi.get(), "MISSING"));
    if (!capsule) return -1;
    auto* slot = static_cast<PyObject**>(PyCapsule_GetPointer(capsule.get(), quartz_kit::SIG_MISSING));
    if (!slot) return -1;
    missing = Py_NewRef(*slot);  // kept for the process
    return 0;
}

const qk::ModuleSpec spec = {
    .short_name = "expiring_map",
    .qualname = "quartz_kit.expiring_map",
    .init_name = "init quartz_kit.expiring_map",
    .record = &record,
    .setup_types = setup_types,
    .import_common = true,
    .body = body,
};

}  // namespace

QK_DEFINE_MODULE(expiring_map, spec)
