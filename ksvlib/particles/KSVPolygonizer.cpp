// The polygonizer record: defaults and the octree callbacks.
#include "ksvlib/particles/KSVPolygonizer.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "ksvlib/particles/KSVPolygonizer_Internal.h"

// SetDefaults zeroes the whole record and nested builds copy it.
static_assert(std::is_trivially_copyable<KSVPolygonizer>::value, "KSVPolygonizer is a plain record");

KSVPolygonizer::KSVPolygonizer() { SetDefaults(); }

void KSVPolygonizer::SetDefaults()
{
    // Zeroing the whole record first leaves every field not set below at 0, including all input
    // pointers and counts.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));

    pzMethod = 1;
    pzOctreeRadii = 1;
    pzIsoValue = 0.6f;
    pzResolution = 3.0f;
    pzMaxCoreSeconds = 4800.0f;
    pzTileSize = 48;
    pzTileBorder = 4;
    pzBoxShape[0] = -1;
    pzBoxShape[1] = 1;
    pzBoxShape[2] = 3;
    pzBoxShape[3] = 14;
    pzBoxShape[4] = 7;
    pzNormals = 1;
    pzGradientStep = 1.0f;
    pzNormalBlur = 1.0f;
    pzNormalBlurIterations = 3;

    dnPower = 1.0f;
    dnMaxNeighbors = 256;
    dnRadiusFactor = 2.0f;

    pcaMaxNeighbors = 256;
    pcaRadiusFactor = 2.0f;
    pcaWeightThreshold = 1.0f;
    pcaCenterMode = 2;
    pcaOrient = 1;
    pcaAxisA = {1.0f, 0.0f, 0.0f};
    pcaAxisB = {0.0f, 1.0f, 0.0f};
    pcaScaling = 1;
    pcaMinRatio = 0.2;
    pcaMaxStretch = 1.5;

    lfMaxNeighbors = 256;
    lfDefault = ksvpoly::DefaultLfProperty();
    // Bit 0 of flags is clear, so motion plotting is off by default; 2 samples per cell, velocity
    // scale 2, offset 0, shrink 0.3.
    mppDefault = {0, 2.0f, 2.0f, 0.0f, 0.3f};

    pzBlur = 1.0f;
    pzBlurIterations = 2;
    pzWeldFactor = 0.005f;
    pzBorderMerge = 11;

    transferMode = -1;
    fixEdges = 1;
    fixNonManifold = 1;
    fixDoubleEdges = 1;
    closeHoles = 1;
    closeHolesValue = 100.0f;
    closeHolesCount = 255;
    smooth = 1;
    smoothAmount = 20.0;
    smoothWeights[0] = 0.333f;
    smoothWeights[1] = 1.0f;
    smoothWeights[2] = 1.0f;
    smoothAngles[0] = 5.0f;
    smoothAngles[1] = 0.0f;
    smoothAngles[2] = -5.0f;
    smoothIterations = 10;
    quadrangulate = 1;
    quadAngles[0] = 30.0f;
    quadAngles[1] = 45.0f;
    pcaNormals = 1;
    pcaNormalsAmount = 1.0f;
    pcaNormalsFactor = 0.3f;
    pcaNormalsMinNeighbors = 4;
    pcaNormalsMaxNeighbors = 512;
    pcaNormalsParamA = 0.15f;
    pcaNormalsParamB = 0.1f;
    pcaNormalsParamC = 5;
}

// One routine under four names, one per octree of a build.
void KSVPolygonizer::dnGetElementData_Position(const void* elements, int index, const void*, KSVVector3f& out)
{
    out = static_cast<const KSVVector3f*>(elements)[index];
}

// Identical to the denoise routine; each octree of a build is handed its own name.
void KSVPolygonizer::pcaGetElementData_Position(const void* elements, int index, const void* user, KSVVector3f& out)
{
    dnGetElementData_Position(elements, index, user, out);
}

void KSVPolygonizer::lfGetElementData_Position(const void* elements, int index, const void* user, KSVVector3f& out)
{
    dnGetElementData_Position(elements, index, user, out);
}

void KSVPolygonizer::pzGetElementData_Position(const void* elements, int index, const void* user, KSVVector3f& out)
{
    dnGetElementData_Position(elements, index, user, out);
}

// Starts from the particle's extent, widens it by the largest scale when scales are given, then
// lengthens it by the part of the motion streak that reaches past the centre.
void KSVPolygonizer::pzGetElementData_Radius(const void*, int index, const void* user, float& out)
{
    const KSVPolygonizer& p = *static_cast<const KSVPolygonizer*>(user);
    float r = ksvpoly::Extent(p, index);
    // A box draws its ellipsoid from the sizes of its extent and scales,
    // whatever their signs: it reaches as far as the largest of them.
    if (p.sclCount > 0) r = static_cast<float>(std::fabs(double(r)) * ksvpoly::LargestScale(p.scl[index]));
    if (p.mppActive) {
        const m_struct_mpProperty& m = ksvpoly::MotionProperty(p, index);
        // Only a particle with motion plotting on, samples to draw, a nonzero velocity scale and a
        // positive reach gets the streak added.
        if ((m.flags & 1) && m.samplesPerCell > 0.0f && m.velocityScale != 0.0f && r > 1e-12f) {
            const KSVVector3f& v = p.vel[index];
            const double lengthSq = double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z;
            if (lengthSq > 1e-12) {
                const float o = std::fabs(m.offset);
                // An offset within ±0.5 adds 0.5 + |offset| of the streak length, larger offsets
                // the whole streak: with r 1, velocityScale 2, speed 3 and offset 0, r becomes 1 +
                // 0.5 × 2 × 3 = 4.
                const double f = o <= 0.5f ? 0.5 + o : 1.0;
                // The streak runs along |velocityScale * vel| whatever the scale's sign.
                r = static_cast<float>(r + f * std::fabs(double(m.velocityScale)) * std::sqrt(lengthSq));
            }
        }
    }
    out = r;
}
