// fastest_simd_path: what this processor offers, as the compiler's CPU checks report it.
#include "png/png_simd.hpp"

namespace qu4rn::png {

SimdPath fastest_simd_path() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
                    __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return avx2 ? SimdPath::avx2 : SimdPath::scalar;
#else
  return SimdPath::scalar;
#endif
}

}  // namespace qu4rn::png
