// Eye rays through pixel centres.
#include "ksvlib/foundation/KSVCamera.h"

void KSVCamera::CalculateEyeRay(float x, float y, KSVRay& ray) const
{
    // The +0.5 aims at the pixel centre; with offsetX 0 and pixelScaleX 1/width, the image spans
    // -0.5..0.5, so pixel 0 lands at -0.5+0.5/width.
    const float px = (offsetX - 0.5f) + (x + 0.5f) * pixelScaleX;
    const float py = (0.5f - (y + 0.5f) * pixelScaleY) * imageHeightScale + offsetY;  // rows grow downwards
    const float pz = -imagePlaneDistance;
    const KSVMatrix3f& o = orientation;
    KSVVector3f d{px * o.m0 + py * o.m3 + pz * o.m6, px * o.m1 + py * o.m4 + pz * o.m7,
                  px * o.m2 + py * o.m5 + pz * o.m8};
    // The direction is normalised and the length set to 1.
    d *= 1.0f / d.Length();
    ray.origin = position;
    ray.SetDirection(d);
    ray.length = 1.0f;
}
