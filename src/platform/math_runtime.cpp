// The C math functions the program (SQLite's SQL functions, the trace
// statistics, the C++ runtime) calls, defined here instead of linked: each
// resolves libm's own function once, on first use, and forwards. Linked,
// libm was mapped and relocated at every start, and a start computes
// nothing with it. The reasoning of crypto_runtime.cpp holds here too.
#include <fenv.h>

#include <cmath>
#include <limits>

#include "platform/shared_library.hpp"

namespace vorn::platform {

namespace {

constexpr const char* kMathLibrary = "libm.so.6";

#define VORN_MATH_FUNCTIONS(X) \
  X(acos)                      \
  X(acosh)                     \
  X(asin)                      \
  X(asinh)                     \
  X(atan)                      \
  X(atan2)                     \
  X(atanh)                     \
  X(cos)                       \
  X(cosh)                      \
  X(exp)                       \
  X(fegetround)                \
  X(fesetround)                \
  X(floor)                     \
  X(fmod)                      \
  X(frexp)                     \
  X(log)                       \
  X(log10)                     \
  X(modf)                      \
  X(pow)                       \
  X(round)                     \
  X(sin)                       \
  X(sinh)                      \
  X(sqrt)                      \
  X(tan)                       \
  X(tanh)                      \
  X(trunc)

// The double forms alone: the names are overloaded in C++.
struct MathApi {
#define VORN_MATH_SLOT(name) decltype(&::name) name;
  VORN_MATH_FUNCTIONS(VORN_MATH_SLOT)
#undef VORN_MATH_SLOT
};

// The loaded library's functions, or null when it cannot be loaded (libm is
// glibc's own, so only a damaged system lacks it).
const MathApi* math() {
  static const LoadedApi<MathApi> instance =
      load_api<MathApi>(kMathLibrary, [](SharedLibrary& lib, MathApi& a) {
#define VORN_MATH_BIND(name) lib.bind(#name, a.name);
        VORN_MATH_FUNCTIONS(VORN_MATH_BIND)
#undef VORN_MATH_BIND
      });
  return instance.functions();
}

constexpr double kNoResult = std::numeric_limits<double>::quiet_NaN();

}  // namespace

}  // namespace vorn::platform

using vorn::platform::math;
using vorn::platform::kNoResult;

// Without the library a computation gives no number (NaN), and the rounding
// mode can be neither read nor set. Hidden, as in crypto_runtime.cpp.
#pragma GCC visibility push(hidden)
extern "C" {

#define VORN_MATH_OF_ONE(name)                  \
  double name(double x) noexcept {              \
    const auto* lib = math();                   \
    return lib ? lib->name(x) : kNoResult;      \
  }
#define VORN_MATH_OF_TWO(name)                  \
  double name(double x, double y) noexcept {    \
    const auto* lib = math();                   \
    return lib ? lib->name(x, y) : kNoResult;   \
  }

VORN_MATH_OF_ONE(acos)
VORN_MATH_OF_ONE(acosh)
VORN_MATH_OF_ONE(asin)
VORN_MATH_OF_ONE(asinh)
VORN_MATH_OF_ONE(atan)
VORN_MATH_OF_TWO(atan2)
VORN_MATH_OF_ONE(atanh)
VORN_MATH_OF_ONE(cos)
VORN_MATH_OF_ONE(cosh)
VORN_MATH_OF_ONE(exp)
VORN_MATH_OF_ONE(floor)
VORN_MATH_OF_TWO(fmod)
VORN_MATH_OF_ONE(log)
VORN_MATH_OF_ONE(log10)
VORN_MATH_OF_TWO(pow)
VORN_MATH_OF_ONE(round)
VORN_MATH_OF_ONE(sin)
VORN_MATH_OF_ONE(sinh)
VORN_MATH_OF_ONE(sqrt)
VORN_MATH_OF_ONE(tan)
VORN_MATH_OF_ONE(tanh)
VORN_MATH_OF_ONE(trunc)

#undef VORN_MATH_OF_ONE
#undef VORN_MATH_OF_TWO

double frexp(double x, int* exponent) noexcept {
  const auto* lib = math();
  if (lib) return lib->frexp(x, exponent);
  *exponent = 0;
  return kNoResult;
}

double modf(double x, double* whole) noexcept {
  const auto* lib = math();
  if (lib) return lib->modf(x, whole);
  *whole = kNoResult;
  return kNoResult;
}

int fegetround(void) noexcept {
  const auto* lib = math();
  return lib ? lib->fegetround() : -1;
}

int fesetround(int mode) noexcept {
  const auto* lib = math();
  return lib ? lib->fesetround(mode) : 1;
}

}  // extern "C"
#pragma GCC visibility pop
