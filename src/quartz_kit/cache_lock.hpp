// The re-entrant lock of the caches (LRUCache and TTLCache): its state, the
// idle and re-entrant acquire and release steps, the guard that holds it for
// one operation, and the holds that Python code takes across operations
// (_lock_it/_unlock_it and `with`).
//
// Every field is read and written only with the interpreter lock held (the
// modules do not declare themselves free-threading safe, so the interpreter
// keeps its global lock while they are loaded); `handle` is the only thing a
// thread waits on without the interpreter lock. Each module compiles its own
// copy of the steps (hidden symbols); an object only ever meets the steps its
// own module installed.
#pragma once

#include "frame.hpp"

#include <cstdint>
#include <utility>

namespace qk::cache {

struct LockState {
    PyThread_type_lock handle;    // null before initialisation; otherwise kept acquired except while
                                  // `signalled` (released once to wake a waiter, see acquire_reentrant)
    unsigned long owner;          // holder's thread identity (the interpreter's full width, even where
                                  // the native long is narrower); NOT_OWNED (as unsigned) when free
    int32_t count;                // holder's nesting depth; 0 when free
    int (*acquire)(LockState*);   // idle or re-entrant acquire step: 0, or -1 with an exception set
                                  // (a signal handler raised while the thread waited)
    void (*release)(LockState*);  // idle or re-entrant release step
    int32_t waiters;              // threads inside the slow path of acquire (handle must outlive them)
    int32_t signalled;            // handle was released for a waiter that has not yet taken it
    int32_t holds;                // of `count`, the holds taken by _lock_it (or `with`): the only ones
                                  // _unlock_it may give back; 0 when free
};

// The idle pair, in force when the cache is not thread-safe.
inline int acquire_idle(LockState*) noexcept { return 0; }
inline void release_idle(LockState*) noexcept {}

// Thread identities keep the interpreter's full width even where the native
// long is narrower, so that two threads never look alike.
inline unsigned long current_thread() noexcept { return PyThread_get_thread_ident(); }
inline unsigned long not_owned() noexcept { return static_cast<unsigned long>(qk::shared::not_owned()); }

// How long a waiting thread sleeps between two looks at pending signals: a
// signal sent to the process interrupts the wait at once, but one raised by
// other means (_thread.interrupt_main) is only seen at the next look.
inline constexpr PY_TIMEOUT_T WAIT_SLICE_US = 5000;

// The slow path of acquire_reentrant: waits, with the interpreter released,
// until the lock is free or held by this very thread (a signal handler run
// meanwhile may have taken it), then takes it. Between slices of the wait it
// runs the pending signal handlers, as the threading module's locks do, so
// that Ctrl-C reaches a thread stuck behind a holder; when a handler raises,
// the acquire fails with that exception.
QK_NOINLINE inline int wait_and_acquire(LockState* l, unsigned long me) noexcept {
    ++l->waiters;
    for (;;) {
        if (l->owner == me) {
            ++l->count;
            break;
        }
        if (l->owner == not_owned()) {
            l->owner = me;
            l->count = 1;
            break;
        }
        PyLockStatus r;
        Py_BEGIN_ALLOW_THREADS r = PyThread_acquire_lock_timed(l->handle, WAIT_SLICE_US, 1);
        Py_END_ALLOW_THREADS if (r == PY_LOCK_ACQUIRED) {
            l->signalled = 0;  // the handle is held again, ready for the next wake-up
        }
        else if (PyErr_CheckSignals() < 0) {
            --l->waiters;
            return -1;
        }
    }
    --l->waiters;
    return 0;
}

// The re-entrant pair. An uncontended acquire only records the owner: the
// interpreter lock already serialises these fields, so no system call is
// needed. The handle is kept acquired and serves as a wake-up signal: a
// thread that finds the lock taken waits on the handle with the interpreter
// released (so that the holder, which may be running Python code or holding
// the lock through _lock_it, can go on), and a release that finds waiters
// lets one of them through by releasing the handle once. (`signalled` is set
// exactly while the handle is released, so it is never released twice.)
inline int acquire_reentrant(LockState* l) noexcept {
    unsigned long me = current_thread();
    if (l->owner == me) {
        ++l->count;
        return 0;
    }
    if (l->owner != not_owned()) [[unlikely]]
        return wait_and_acquire(l, me);
    l->owner = me;
    l->count = 1;
    return 0;
}

inline void release_reentrant(LockState* l) noexcept {
    QK_ASSERT(l->owner == current_thread() && l->count > l->holds);
    if (--l->count == 0) {
        l->owner = not_owned();
        if (l->waiters > 0 && !l->signalled) [[unlikely]] {
            l->signalled = 1;
            PyThread_release_lock(l->handle);
        }
    }
}

inline bool is_thread_safe(const LockState* l) noexcept { return l->acquire == acquire_reentrant; }

// A free lock with the steps of a thread-safe cache, or the idle pair.
inline LockState lock_state(PyThread_type_lock handle, bool thread_safe) noexcept {
    return LockState{
        .handle = handle,
        .owner = not_owned(),
        .count = 0,
        .acquire = thread_safe ? acquire_reentrant : acquire_idle,
        .release = thread_safe ? release_reentrant : release_idle,
        .waiters = 0,
        .signalled = 0,
        .holds = 0,
    };
}

// A new handle in its idle state (taken), or null when none can be made.
inline PyThread_type_lock new_handle() noexcept {
    PyThread_type_lock handle = PyThread_allocate_lock();
    if (handle) PyThread_acquire_lock(handle, NOWAIT_LOCK);
    return handle;
}

// Whether an operation is running on the lock: a hold, or a thread waiting.
inline bool lock_in_use(const LockState* l) noexcept { return l->count > 0 || l->waiters > 0; }

// Holds the object's lock for one operation. The idle pair does nothing, so
// a cache that is not thread-safe skips the calls (and the guard then holds
// nothing to release). The release step is the one paired with the acquire
// that ran, even if a finaliser re-initialised an unlocked cache meanwhile.
// Acquiring fails only when a signal handler raised while the thread waited;
// nothing is released then.
class Locked {
public:
    explicit Locked(LockState* s) noexcept : l_(s) {
        if (s->acquire != acquire_idle) [[unlikely]] {
            void (*release)(LockState*) = s->release;
            if (s->acquire(s) < 0) [[unlikely]]
                failed_ = true;
            else
                release_ = release;
        }
    }
    ~Locked() { unlock(); }
    bool failed() const noexcept { return failed_; }
    // Releases the lock before the end of the scope.
    void unlock() noexcept {
        if (release_) std::exchange(release_, nullptr)(l_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    LockState* l_;
    void (*release_)(LockState*) = nullptr;
    bool failed_ = false;
};

// Deep nesting through _lock_it must not overflow the holder's count; leave
// ample room for the operations nested inside the hold.
inline constexpr int32_t MAX_LOCK_DEPTH = INT32_MAX / 2;

// Takes a hold for Python code (_lock_it, `with`) on a thread-safe cache's
// lock, which only give_back returns. 0, or -1 with an exception set.
inline int take_hold(LockState* l, const char* type_name) noexcept {
    if (l->owner == current_thread() && l->count >= MAX_LOCK_DEPTH) {
        PyErr_Format(PyExc_OverflowError, "%s lock acquired too many times", type_name);
        return -1;
    }
    if (l->acquire(l) < 0) return -1;
    ++l->holds;
    return 0;
}

// Gives back a hold taken by take_hold. A thread that holds none, or only
// the holds of the operations it is running (a key comparison calling this),
// releases nothing. 0, or -1 with an exception set.
inline int give_back(LockState* l) noexcept {
    if (l->owner != current_thread() || l->holds <= 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
        return -1;
    }
    --l->holds;
    l->release(l);
    return 0;
}

}  // namespace qk::cache
