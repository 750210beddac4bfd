// quartz_kit.common: the shared native constants, published through
// __pyx_capi__ so that every module reads the same storage.
#include "frame.hpp"

#include <cstdint>
#include <limits>

namespace {

namespace values {
// The values below meet what the other modules require of them: FUNC_FAILURE
// is -1, SIZE_NOT_SET is no valid slot index, MIN_BUCKETS is a power of two,
// and LOAD_FACTOR_NUM * MIN_BUCKETS <= LOAD_FACTOR_DEN * (MIN_BUCKETS - 2)
// keeps at least one slot of every hash table empty.
const Py_ssize_t FUNC_FAILURE = -1;
const Py_ssize_t FUNC_SUCCESS = 0;
const Py_ssize_t PY_ONE = 1;
const Py_ssize_t PY_TWO = 2;
const Py_ssize_t PY_ZERO = 0;
const int FALSE = 0;
const int TRUE = 1;
// 0, so that a zero-filled slot is an empty one: the LRU cache allocates its
// slot array zero-filled and never writes it as a whole, and its untouched
// pages then cost no memory. 0 is a common native key (the hash of 0, 0.0,
// False and ""); the cache files keys whose native key equals EMPTY_KEY under
// another value, so any value is correct and 0 costs nothing but that remap.
const qk::native_long EMPTY_KEY = 0;
const qk::native_long FAILURE = -1;
const qk::native_long LONG_ZERO = 0;
const qk::native_long NOT_FOUND = -1;
const qk::native_long NOT_FOUND_VAL = -1;
const qk::native_long NOT_OWNED = -1;  // thread identities are addresses, never -1
const qk::native_long NOT_SET_SENTINEL = -1;
const qk::native_long SUCCESS = 0;
const qk::native_long THIRTY_ONE = 31;
const size_t DEFAULT_CAPACITY = 128;
const size_t LOAD_FACTOR_DEN = 8;
const size_t LOAD_FACTOR_NUM = 5;
const size_t MAX_CAPACITY = size_t{1} << 28;
const size_t MIN_BUCKETS = 8;
const size_t MIN_CAPACITY = 1;
const size_t SIZE_NOT_SET = std::numeric_limits<size_t>::max();
const size_t SIZE_ZERO = 0;

static_assert((MIN_BUCKETS & (MIN_BUCKETS - 1)) == 0 && MIN_BUCKETS >= 4);
static_assert(LOAD_FACTOR_DEN != 0 && LOAD_FACTOR_NUM * MIN_BUCKETS <= LOAD_FACTOR_DEN * (MIN_BUCKETS - 2));
static_assert(MAX_CAPACITY <= std::numeric_limits<size_t>::max() / 2);
static_assert(SIZE_NOT_SET >= 1000000 && DEFAULT_CAPACITY >= 1 && FUNC_FAILURE == -1);
}  // namespace values

// The portable checked arithmetic of platform.hpp is what MSVC builds run;
// checking it here makes every compiler test it.
namespace arithmetic_checks {
template <class T>
constexpr bool mul(T a, T b, bool overflows) {
    T out{};
    const bool o = qk::detail::portable_mul_overflow(a, b, &out);
    return o == overflows && (o || out == static_cast<T>(a * b));
}
template <class T>
constexpr bool add(T a, T b, bool overflows) {
    T out{};
    const bool o = qk::detail::portable_add_overflow(a, b, &out);
    return o == overflows && (o || out == static_cast<T>(a + b));
}
template <class T>
constexpr bool signed_cases() {
    constexpr T max = std::numeric_limits<T>::max(), min = std::numeric_limits<T>::min();
    return mul<T>(max, 1, false) && mul<T>(max, 2, true) && mul<T>(min, -1, true) && mul<T>(-1, min, true) &&
           mul<T>(min, 1, false) && mul<T>(min / 2, 2, false) && mul<T>(min / 2 - 1, 2, true) &&
           mul<T>(min / 2, -2, true) && mul<T>(-3, max / 3, false) && mul<T>(-(max / 3) - 1, 3, true) &&
           mul<T>(0, min, false) && add<T>(max, 1, true) && add<T>(min, -1, true) && add<T>(max, min, false) &&
           add<T>(-1, min, true) && add<T>(max - 1, 1, false);
}
template <class T>
constexpr bool unsigned_cases() {
    constexpr T max = std::numeric_limits<T>::max();
    constexpr T half = T{1} << (std::numeric_limits<T>::digits / 2);
    return mul<T>(max, 1, false) && mul<T>(max, 2, true) && mul<T>(half, half, true) &&
           mul<T>(half - 1, half + 1, false) && mul<T>(0, max, false) && add<T>(max, 1, true) &&
           add<T>(max, 0, false) && add<T>(max - 5, 5, false);
}
static_assert(signed_cases<int32_t>() && signed_cases<int64_t>() && signed_cases<int16_t>());
static_assert(unsigned_cases<uint32_t>() && unsigned_cases<uint64_t>() && unsigned_cases<uint16_t>());
}  // namespace arithmetic_checks

#define QK_EXPORT(name) {#name, const_cast<void*>(static_cast<const void*>(&values::name)), nullptr}
qk::Export exports[] = {
    QK_EXPORT(FUNC_FAILURE),
    QK_EXPORT(FUNC_SUCCESS),
    QK_EXPORT(PY_ONE),
    QK_EXPORT(PY_TWO),
    QK_EXPORT(PY_ZERO),
    QK_EXPORT(FALSE),
    QK_EXPORT(TRUE),
    QK_EXPORT(EMPTY_KEY),
    QK_EXPORT(FAILURE),
    QK_EXPORT(LONG_ZERO),
    QK_EXPORT(NOT_FOUND),
    QK_EXPORT(NOT_FOUND_VAL),
    QK_EXPORT(NOT_OWNED),
    QK_EXPORT(NOT_SET_SENTINEL),
    QK_EXPORT(SUCCESS),
    QK_EXPORT(THIRTY_ONE),
    QK_EXPORT(DEFAULT_CAPACITY),
    QK_EXPORT(LOAD_FACTOR_DEN),
    QK_EXPORT(LOAD_FACTOR_NUM),
    QK_EXPORT(MAX_CAPACITY),
    QK_EXPORT(MIN_BUCKETS),
    QK_EXPORT(MIN_CAPACITY),
    QK_EXPORT(SIZE_NOT_SET),
    QK_EXPORT(SIZE_ZERO),
};
#undef QK_EXPORT

// Signatures come from the same table the importers check against.
int fill_signatures() {
    static_assert(sizeof(exports) / sizeof(exports[0]) == sizeof(qk::COMMON_SLOTS) / sizeof(qk::COMMON_SLOTS[0]));
    for (size_t i = 0; i < sizeof(exports) / sizeof(exports[0]); ++i)
        exports[i].signature = qk::COMMON_SLOTS[i].signature;
    return 0;
}

// Facts about this build, for tests and diagnostics: the width of the
// native long (it differs from C `long` under QK_NATIVE_LONG32), and whether
// the invariants of the native structures are checked (-DQK_DEBUG=ON).
#if defined(QK_DEBUG_ASSERTS)
constexpr int INVARIANT_CHECKS = 1;
#else
constexpr int INVARIANT_CHECKS = 0;
#endif

int add_build_facts(PyObject* module) {
    if (PyModule_AddIntConstant(module, "_native_long_bits", qk::NATIVE_LONG_BITS) < 0) return -1;
    return PyModule_AddIntConstant(module, "_invariant_checks", INVARIANT_CHECKS);
}

qk::ModuleRecord record;

const qk::ModuleSpec spec = {
    .short_name = "common",
    .qualname = "quartz_kit.common",
    .init_name = "init quartz_kit.common",
    .record = &record,
    .build_constants = fill_signatures,
    .exports = exports,
    .export_count = sizeof(exports) / sizeof(exports[0]),
    .body = add_build_facts,
};

}  // namespace

QK_DEFINE_MODULE(common, spec)
