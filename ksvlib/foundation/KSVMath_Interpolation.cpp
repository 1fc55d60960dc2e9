// Trilinear blend of eight corner vectors, linear or with the cosine fade.
#include "ksvlib/foundation/KSVMath.h"

namespace {

float Fade(float f)
{
    if (!(f >= 0.0f)) f = 0.0f;  // a NaN has no table entry: read it as 0
    return KSVMath::table2048Fade01Cosine[static_cast<int>(f * 2047.99f)];
}

}  // namespace

void KSVMath::TriInterpolationVector3f(const KSVVector3f* c, float fx, float fy, float fz,
                                       m_enum_interpolationTypes weighting, KSVVector3f& result)
{
    float x = Clamp01(fx), y = Clamp01(fy), z = Clamp01(fz);
    if (weighting == INTERPOLATION_COSINE) {
        x = Fade(x);
        y = Fade(y);
        z = Fade(z);
    }
    const float ix = 1.0f - x, iy = 1.0f - y, iz = 1.0f - z;
    const float w[8] = {ix * iy * iz, x * iy * iz, ix * y * iz, x * y * iz,
                        ix * iy * z,  x * iy * z,  ix * y * z,  x * y * z};
    KSVVector3f r = c[0] * w[0];
    for (int i = 1; i < 8; ++i) r += c[i] * w[i];
    result = r;
}
