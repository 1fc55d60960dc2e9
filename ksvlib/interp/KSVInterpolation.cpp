/*
 * Samples a float array at a fractional index, holding the end values outside it.
 */
#include "ksvlib/interp/KSVInterpolation.h"

float KSVInterpolation::GetInterpolatedArrayValueByIndex(const float* values, int count, double index,
                                                         m_enum_type type)
{
    if (count <= 0) return 0.0f;
    if (!(index > 0.0)) return values[0];  // NaN too: never an index outside the array
    if (index >= static_cast<double>(count - 1)) return values[count - 1];
    const int k = static_cast<int>(index);
    if (type != INTERPOLATION_LINEAR) return values[k];
    const float t = static_cast<float>(index - k);
    const double a = values[k];
    // Index 1.25 between 10 and 20 gives 10 + 0.25*10 = 12.5, blended in double.
    return static_cast<float>(a + static_cast<double>(t) * (static_cast<double>(values[k + 1]) - a));
}
