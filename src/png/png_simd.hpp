// Which instruction set the PNG encoder's hot loops use: AVX2 where the processor has it.
#pragma once

#include <cstdint>

namespace qu4rn::png {

enum class SimdPath : std::uint8_t { scalar, avx2 };

// AVX2 with BMI2 and PCLMUL when this processor has all three, scalar otherwise. The vector code
// exists in x86-64 builds only: elsewhere both paths run the plain loops.
SimdPath fastest_simd_path();

}  // namespace qu4rn::png
