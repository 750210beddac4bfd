// Compiler and platform differences, in one place.
//
// Compiler builtins, intrinsics, attribute spellings and memory-system calls
// live here (or in standard C++20), so that GCC, clang (libstdc++ or libc++)
// and MSVC build the same code. The vector instruction sets are detected here
// too, and the vector fast paths are small helpers of this file, each with a
// plain fallback (what QK_NO_SIMD builds): no other file uses an intrinsic.
#pragma once

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <version>

#include "include/quartz_kit/common.hpp"

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#include <cstdlib>
#include <cstring>
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

// ---------------------------------------------------------------------------
// Function attributes
// ---------------------------------------------------------------------------

#if defined(__GNUC__) || defined(__clang__)
#define QK_COLD          __attribute__((cold, noinline))
#define QK_NOINLINE      __attribute__((noinline))
#define QK_ALWAYS_INLINE __attribute__((always_inline)) inline
#elif defined(_MSC_VER)
#define QK_COLD          __declspec(noinline)
#define QK_NOINLINE      __declspec(noinline)
#define QK_ALWAYS_INLINE __forceinline
#else
#define QK_COLD
#define QK_NOINLINE
#define QK_ALWAYS_INLINE inline
#endif

// ---------------------------------------------------------------------------
// Vector instruction sets (each fast path keeps a plain fallback)
// ---------------------------------------------------------------------------

// QK_NO_SIMD (the CMake option of that name) leaves both undefined, so that
// the fallbacks are built and tested on machines that have the vector sets.
#if defined(QK_NO_SIMD)
#elif defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define QK_HAVE_SSE2 1
#include <emmintrin.h>
#elif defined(__ARM_NEON) || defined(_M_ARM64)
#define QK_HAVE_NEON 1
#include <arm_neon.h>
#endif

// ---------------------------------------------------------------------------
// Invariant checks of the debug build (-DQK_DEBUG=ON): active there, and
// compiled out of release builds. The condition must have no side effects.
// ---------------------------------------------------------------------------

#if defined(QK_DEBUG_ASSERTS)
#include <cstdio>
#include <cstdlib>
#define QK_ASSERT(cond)                                                                                  \
    do {                                                                                                 \
        if (!(cond)) {                                                                                   \
            std::fprintf(stderr, "%s:%d: quartz_kit invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                                \
        }                                                                                                \
    } while (0)
#else
#define QK_ASSERT(cond) static_cast<void>(0)
#endif

namespace qk {

// ---------------------------------------------------------------------------
// The native long: the C `long` of the platform (32 bits on 64-bit Windows,
// 64 on Linux and macOS). QUARTZ_KIT_NATIVE_LONG32, the switch of the public
// declaration (the build's QK_NATIVE_LONG32 option defines it), narrows it to
// 32 bits elsewhere, so that the narrow path is built and tested on Linux too.
// ---------------------------------------------------------------------------

using native_long = quartz_kit::native_long;
using native_ulong = quartz_kit::native_ulong;
inline constexpr int NATIVE_LONG_BITS = quartz_kit::NATIVE_LONG_BITS;

// ---------------------------------------------------------------------------
// Source positions for traceback entries. std::source_location needs library
// and compiler support that older clang releases lack; the fallback uses the
// builtins that GCC, clang and MSVC all provide.
// ---------------------------------------------------------------------------

#if defined(__cpp_lib_source_location)
using source_location = std::source_location;
#else
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             unsigned line = __builtin_LINE()) noexcept {
        source_location loc;
        loc.file_ = file;
        loc.line_ = line;
        return loc;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
};
#endif

// ---------------------------------------------------------------------------
// Checked arithmetic: true when the exact result does not fit in *out (which
// then holds the result wrapped to its width).
// ---------------------------------------------------------------------------

namespace detail {

// The portable forms, used where the compiler has no overflow builtins
// (MSVC); constexpr so that every compiler checks them at compile time
// (common.cpp), not only the one that uses them.
template <class T>
constexpr bool portable_mul_overflow(T a, T b, T* out) noexcept {
    static_assert(std::is_integral_v<T>);
    using W = std::common_type_t<std::make_unsigned_t<T>, unsigned>;  // no promotion to a signed int
    *out = static_cast<T>(static_cast<W>(a) * static_cast<W>(b));
    if (a == 0 || b == 0) return false;
    if constexpr (std::is_unsigned_v<T>) {
        return b > std::numeric_limits<T>::max() / a;
    } else {
        const T max = std::numeric_limits<T>::max(), min = std::numeric_limits<T>::min();
        return (a > 0) ? (b > 0 ? a > max / b : b < min / a) : (b > 0 ? a < min / b : a < max / b);
    }
}

template <class T>
constexpr bool portable_add_overflow(T a, T b, T* out) noexcept {
    static_assert(std::is_integral_v<T>);
    using W = std::common_type_t<std::make_unsigned_t<T>, unsigned>;
    *out = static_cast<T>(static_cast<W>(a) + static_cast<W>(b));
    if constexpr (std::is_unsigned_v<T>)
        return *out < a;
    else
        return (b > 0 && a > std::numeric_limits<T>::max() - b) || (b < 0 && a < std::numeric_limits<T>::min() - b);
}

}  // namespace detail

#if defined(__GNUC__) || defined(__clang__)
template <class T>
inline bool mul_overflow(T a, T b, T* out) noexcept {
    return __builtin_mul_overflow(a, b, out);
}
template <class T>
inline bool add_overflow(T a, T b, T* out) noexcept {
    return __builtin_add_overflow(a, b, out);
}
#else
template <class T>
inline bool mul_overflow(T a, T b, T* out) noexcept {
    return detail::portable_mul_overflow(a, b, out);
}
template <class T>
inline bool add_overflow(T a, T b, T* out) noexcept {
    return detail::portable_add_overflow(a, b, out);
}
#endif

// ---------------------------------------------------------------------------
// Comparing narrow code units with 32-bit code points
// ---------------------------------------------------------------------------

namespace detail {

#if defined(QK_HAVE_SSE2)
// Compares whole blocks of 16 (or 8) narrow units, widened to 32 bits, with
// `wide`. Returns how many units were found equal, or -1 at the first
// difference.
template <class T>
inline std::ptrdiff_t equal_widened_blocks(const std::uint32_t* wide, const T* narrow, std::ptrdiff_t n) noexcept {
    const __m128i zero = _mm_setzero_si128();
    auto at = [wide](std::ptrdiff_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + k)); };
    auto all = [](__m128i a, __m128i b) { return _mm_movemask_epi8(_mm_and_si128(a, b)) == 0xFFFF; };
    std::ptrdiff_t i = 0;
    if constexpr (sizeof(T) == 1) {
        for (; i + 16 <= n; i += 16) {
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(narrow + i));
            __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
            __m128i e0 = _mm_and_si128(_mm_cmpeq_epi32(_mm_unpacklo_epi16(lo, zero), at(i)),
                                       _mm_cmpeq_epi32(_mm_unpackhi_epi16(lo, zero), at(i + 4)));
            __m128i e1 = _mm_and_si128(_mm_cmpeq_epi32(_mm_unpacklo_epi16(hi, zero), at(i + 8)),
                                       _mm_cmpeq_epi32(_mm_unpackhi_epi16(hi, zero), at(i + 12)));
            if (!all(e0, e1)) return -1;
        }
        if (i + 8 <= n) {
            __m128i lo = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(narrow + i)), zero);
            if (!all(_mm_cmpeq_epi32(_mm_unpacklo_epi16(lo, zero), at(i)),
                     _mm_cmpeq_epi32(_mm_unpackhi_epi16(lo, zero), at(i + 4))))
                return -1;
            i += 8;
        }
    } else {
        for (; i + 8 <= n; i += 8) {
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(narrow + i));
            if (!all(_mm_cmpeq_epi32(_mm_unpacklo_epi16(b, zero), at(i)),
                     _mm_cmpeq_epi32(_mm_unpackhi_epi16(b, zero), at(i + 4))))
                return -1;
        }
    }
    return i;
}
#endif

}  // namespace detail

// Whether the n narrow code units (1 or 2 bytes each) at `narrow`, each
// widened to 32 bits, equal the n values at `wide`: whole blocks at a time
// with SSE2 (from 8 units on; shorter runs, most tokens, skip the block
// set-up), one unit at a time for the rest and without vector instructions.
template <class T>
inline bool equal_widened(const std::uint32_t* wide, const T* narrow, std::ptrdiff_t n) noexcept {
    static_assert(std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 2));
    std::ptrdiff_t i = 0;
#if defined(QK_HAVE_SSE2)
    if (n >= 8) {
        i = detail::equal_widened_blocks(wide, narrow, n);
        if (i < 0) return false;
    }
#endif
    for (; i < n; ++i)
        if (wide[i] != static_cast<std::uint32_t>(narrow[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Memory hints
// ---------------------------------------------------------------------------

// Asks for the cache line holding `p` ahead of a read; a no-op where the
// compiler offers no hint.
inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#elif defined(QK_HAVE_SSE2)
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
    static_cast<void>(p);
#endif
}

// ---------------------------------------------------------------------------
// Byte groups: one 16-byte group compared with a byte at once
// ---------------------------------------------------------------------------

// The positions in the 16 bytes at `p` that hold `byte`, as the low 16 bits
// of a mask (bit i for p[i]): one SSE2 compare where there is SSE2, a loop
// elsewhere.
inline std::uint32_t match16(const std::uint8_t* p, std::uint8_t byte) noexcept {
#if defined(QK_HAVE_SSE2)
    const __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i same = _mm_cmpeq_epi8(group, _mm_set1_epi8(static_cast<char>(byte)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(same));
#else
    std::uint32_t mask = 0;
    for (unsigned i = 0; i < 16; ++i) mask |= static_cast<std::uint32_t>(p[i] == byte) << i;
    return mask;
#endif
}

// Arrays at least this large get pages of their own (see alloc_zeroed).
inline constexpr std::size_t MAP_PAGES_MIN = std::size_t{1} << 16;

// Arrays at least this large are mapped as whole huge pages (see
// alloc_zeroed), and ranges at least this large are zeroed by handing their
// pages back to the system where it can (see zero_memory).
inline constexpr std::size_t ZERO_BY_PAGES_MIN = std::size_t{1} << 20;

// The size of a huge page where the system has them (2 MiB on x86-64 and on
// most 64-bit Arm Linux systems).
inline constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{1} << 21;

// The bytes mapped for a large array of `bytes` bytes (see alloc_zeroed):
// whole huge pages from ZERO_BY_PAGES_MIN on. Never overflows for an array
// that was allocated.
inline std::size_t mapped_bytes(std::size_t bytes) noexcept {
    return bytes < ZERO_BY_PAGES_MIN ? bytes : (bytes + (HUGE_PAGE_SIZE - 1)) & ~(HUGE_PAGE_SIZE - 1);
}

// A zero-filled array of `count` elements of `size` bytes, or null (also
// when the size overflows); freed by free_zeroed with the same count and
// size. Its pages take no memory until they are written. On Linux and other
// POSIX systems a large array is mapped directly: from the heap, calloc may
// hand out memory it has to clear first (glibc keeps blocks below a moving
// threshold of up to 32 MiB in the heap and reuses them), which writes
// every page (docs/design.md). From ZERO_BY_PAGES_MIN on the mapping is a
// whole number of huge pages, which Linux also places at a huge page boundary
// (since 6.7), so that every part of it can be a huge page (see
// advise_huge_pages). Elsewhere the heap maps large blocks itself.
inline void* alloc_zeroed(std::size_t count, std::size_t size) noexcept {
#if defined(__unix__) || defined(__APPLE__)
    std::size_t bytes;
    if (mul_overflow(count, size, &bytes)) return nullptr;
    if (bytes >= MAP_PAGES_MIN) {
        if (bytes > SIZE_MAX - HUGE_PAGE_SIZE) return nullptr;
        void* p = mmap(nullptr, mapped_bytes(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
#endif
    return std::calloc(count, size);
}

// An array as alloc_zeroed gives, without the zero fill where the heap would
// have to write it: for arrays whose elements are written before they are
// read. Freed by free_zeroed likewise.
inline void* alloc_array(std::size_t count, std::size_t size) noexcept {
    std::size_t bytes;
    if (mul_overflow(count, size, &bytes)) return nullptr;
    return bytes >= MAP_PAGES_MIN ? alloc_zeroed(count, size) : std::malloc(bytes == 0 ? 1 : bytes);
}

inline void free_zeroed(void* p, std::size_t count, std::size_t size) noexcept {
    if (!p) return;
#if defined(__unix__) || defined(__APPLE__)
    if (count * size >= MAP_PAGES_MIN) {
        munmap(p, mapped_bytes(count * size));
        return;
    }
#else
    static_cast<void>(count);
    static_cast<void>(size);
#endif
    std::free(p);
}

// Grows an alloc_zeroed array of `old_count` elements to `new_count` (no
// fewer), keeping its elements and zero-filling the new ones: the new array
// (to be freed by free_zeroed with new_count), or null, the old one then
// being as it was (also when the size overflows). On Linux a mapped array
// grows by mremap: its pages move without a copy, and the old and the new
// array never take address space at the same time. Elsewhere, from the heap,
// and where mremap refuses (a mapping split by advice on part of it), a new
// array is filled with a copy and the old one freed.
inline void* grow_zeroed(void* p, std::size_t old_count, std::size_t new_count, std::size_t size) noexcept {
    std::size_t new_bytes;
    if (mul_overflow(new_count, size, &new_bytes)) return nullptr;
    const std::size_t old_bytes = old_count * size;
#if defined(__linux__) && defined(MREMAP_MAYMOVE)
    if (old_bytes >= MAP_PAGES_MIN) {
        if (new_bytes > SIZE_MAX - HUGE_PAGE_SIZE) return nullptr;
        void* q = mremap(p, mapped_bytes(old_bytes), mapped_bytes(new_bytes), MREMAP_MAYMOVE);
        if (q != MAP_FAILED) return q;
    }
#endif
    void* q = alloc_zeroed(new_count, size);
    if (!q) return nullptr;
    if (old_bytes != 0) std::memcpy(q, p, old_bytes);
    free_zeroed(p, old_count, size);
    return q;
}

// Makes the bytes [p, p + n) of a heap block or of an alloc_zeroed array
// read as zero. On Linux a range of at least ZERO_BY_PAGES_MIN bytes gives
// the whole pages inside it back to the kernel (MADV_DONTNEED on private
// anonymous memory, which both are: the pages read as zero and take no
// memory until written again), so that emptying a large, sparsely used array
// costs neither time in proportion to its size nor resident memory; the
// partial pages at either end, smaller ranges and other systems are written.
inline void zero_memory(void* p, std::size_t n) noexcept {
    auto* bytes = static_cast<unsigned char*>(p);
#if defined(__linux__)
    if (n >= ZERO_BY_PAGES_MIN) {
        static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(bytes);
        const std::uintptr_t first = (start + page - 1) / page * page;
        const std::uintptr_t last = (start + n) / page * page;
        if (last > first && madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
            std::memset(bytes, 0, first - start);
            std::memset(reinterpret_cast<unsigned char*>(last), 0, start + n - last);
            return;
        }
    }
#endif
    std::memset(bytes, 0, n);
}

// Makes every element of an alloc_zeroed array read as zero, handing a large
// array's pages back (see zero_memory): on Linux the whole mapping, so that
// no part of a huge page at its end stays behind.
inline void zero_array(void* p, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = count * size;
#if defined(__linux__)
    if (bytes >= ZERO_BY_PAGES_MIN) bytes = mapped_bytes(bytes);
#endif
    zero_memory(p, bytes);
}

// Asks for huge pages (`on`) or normal ones for the whole huge pages of
// [p, p + bytes) inside an alloc_zeroed array, for the pages touched from now
// on: Linux's transparent huge pages, where the system allows them on request;
// nothing elsewhere. A huge page maps 512 times what a normal page maps, so
// random reads across an array far larger than the processor's
// address-translation caches reach miss them far less often; but its first
// write takes the whole huge page's memory. Pages already touched keep their
// size.
inline void advise_huge_pages(void* p, std::size_t bytes, bool on) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (start + (HUGE_PAGE_SIZE - 1)) & ~std::uintptr_t{HUGE_PAGE_SIZE - 1};
    const std::uintptr_t last = (start + bytes) & ~std::uintptr_t{HUGE_PAGE_SIZE - 1};
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, on ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
    static_cast<void>(p);
    static_cast<void>(bytes);
    static_cast<void>(on);
#endif
}

// Asks for huge pages for the whole of a large alloc_zeroed array (see
// advise_huge_pages), as one range, so that the mapping stays one piece that
// grow_zeroed can move as a whole.
inline void advise_huge_array(void* p, std::size_t count, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (count * size >= ZERO_BY_PAGES_MIN) madvise(p, mapped_bytes(count * size), MADV_HUGEPAGE);
#else
    static_cast<void>(p);
    static_cast<void>(count);
    static_cast<void>(size);
#endif
}

// ---------------------------------------------------------------------------
// The running thread's native stack
// ---------------------------------------------------------------------------

// An address inside the caller's stack frame: the frame address itself, not
// a local's, which AddressSanitizer may move to a heap-allocated fake frame.
QK_ALWAYS_INLINE std::uintptr_t stack_address() noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#elif defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

// The lowest and highest addresses of the running thread's stack (which
// grows down on every supported platform); false when the system does not
// say. Costs a system call or more (Linux reads /proc for the main thread):
// callers keep the answer per thread.
inline bool thread_stack_bounds(std::uintptr_t* low, std::uintptr_t* high) noexcept {
#if defined(__linux__) || defined(__FreeBSD__)
    pthread_attr_t attr;
#if defined(__FreeBSD__)
    if (pthread_attr_init(&attr) != 0) return false;
    if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
#else
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
#endif
    void* addr = nullptr;
    std::size_t size = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    *low = reinterpret_cast<std::uintptr_t>(addr);
    *high = *low + size;
    return true;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    *high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));  // the top
    *low = *high - pthread_get_stacksize_np(self);
    return *high > *low;
#elif defined(_WIN32)
    ULONG_PTR lo = 0, hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    *low = static_cast<std::uintptr_t>(lo);
    *high = static_cast<std::uintptr_t>(hi);
    return hi > lo;
#else
    static_cast<void>(low);
    static_cast<void>(high);
    return false;
#endif
}

}  // namespace qk
