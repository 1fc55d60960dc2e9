#pragma once
// Pinhole camera: turns pixel coordinates into eye rays. The camera looks
// along minus its z axis; rows grow downwards.
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/foundation/KSVVector.h"

struct KSVCamera
{
    KSVVector3f position;
    KSVMatrix3f orientation;   // rows: the camera's x, y and z axes in world space
    float imagePlaneDistance;
    float imageHeightScale;    // height of the image plane when its width is 1
    float offsetX, offsetY;    // image offsets
    float pixelScaleX, pixelScaleY;  // normally 1/width and 1/height in pixels

    void CalculateEyeRay(float x, float y, KSVRay& ray) const;
};
