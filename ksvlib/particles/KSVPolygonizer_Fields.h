#pragma once
// Every numeric setting of KSVPolygonizer, listed once. The check that the
// float settings are finite reads this list, and so do the settings tests,
// the table of extremes and the settings fuzz target: a field added to the
// record and here is checked, tested and fuzzed by all of them, and a test
// fails on a numeric field of the record that is missing here.
//
// KSV_POLYGONIZER_FIELDS(X) calls X(field, stage, finite) once a field:
//   field   the member as a caller spells it (pzBlur, pcaAxisA.x,
//           smoothWeights[2], lfDefault.reach); the lines that name a field
//           give #field.
//   stage   what a build must do to read it (ksvpoly::FieldStage).
//   finite  the check's code for a value that is not a finite number (278 to
//           283: one refusal a code, naming its first such field in the
//           order of this list), or 0 where the check refuses none: the
//           integers, the resolution (277, checked on its own) and the
//           filament default (switched off with warning 269).
// The order is the record's, but for pcaMinRatio and pcaMaxStretch, which
// the check names before the anisotropy's axes.
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"

namespace ksvpoly {

enum class FieldStage : uint8_t
{
    kCheck,        // set by CheckAndFix itself, whatever the caller gave
    kSurfacing,    // every build: the tiles, the field, its blurs, the surface and the weld
    kBoxes,        // oriented boxes (scales and rotations given, or made by the anisotropy)
    kMotions,      // motion vectors sampled onto the mesh (pzMotions, with velocities)
    kColours,      // colours sampled onto the mesh (pzColors, with colours)
    kRegion,       // a region: any of its six bounds not 0
    kDenoise,      // dnStrength above 0
    kAnisotropy,   // pcaPower above 0
    kFilaments,    // a particle's liquid filaments on
    kStreaks,      // motion streaks on (bit 0 of mppDefault.flags or of a particle's own)
    kFinishing,    // the finishing chain: repairs, hole closing, smoothing, quads, PCA normals
    kInteriors,    // removeInteriors on
    kTransfer,     // attributes (motions, colours, user data) carried through the finishing chain
};

}  // namespace ksvpoly

// clang-format off
#define KSV_POLYGONIZER_FIELDS(X)                                                              \
    /* threading and the check's own */                                                       \
    X(threading, ksvpoly::FieldStage::kSurfacing, 0)                                           \
    X(allowAbort, ksvpoly::FieldStage::kSurfacing, 0)                                          \
    X(validated, ksvpoly::FieldStage::kCheck, 0)                                               \
    /* surfacing */                                                                            \
    X(pzMethod, ksvpoly::FieldStage::kSurfacing, 0)                                            \
    X(pzOctreeRadii, ksvpoly::FieldStage::kSurfacing, 0)                                       \
    X(pzIsoValue, ksvpoly::FieldStage::kSurfacing, ksverr::kPolygonizerSurfacingNotFinite)     \
    X(pzResolution, ksvpoly::FieldStage::kSurfacing, 0)                                        \
    X(pzMaxCoreSeconds, ksvpoly::FieldStage::kSurfacing, ksverr::kPolygonizerSurfacingNotFinite) \
    X(pzTileSize, ksvpoly::FieldStage::kSurfacing, 0)                                          \
    X(pzTileBorder, ksvpoly::FieldStage::kSurfacing, 0)                                        \
    X(pzBoxShape[0], ksvpoly::FieldStage::kBoxes, 0)                                           \
    X(pzBoxShape[1], ksvpoly::FieldStage::kBoxes, 0)                                           \
    X(pzBoxShape[2], ksvpoly::FieldStage::kBoxes, 0)                                           \
    X(pzBoxShape[3], ksvpoly::FieldStage::kBoxes, 0)                                           \
    X(pzBoxShape[4], ksvpoly::FieldStage::kBoxes, 0)                                           \
    X(pzMotions, ksvpoly::FieldStage::kMotions, 0)                                             \
    X(pzColors, ksvpoly::FieldStage::kColours, 0)                                              \
    X(pzNormals, ksvpoly::FieldStage::kSurfacing, 0)                                           \
    X(mppActive, ksvpoly::FieldStage::kCheck, 0)                                               \
    X(pzGradientStep, ksvpoly::FieldStage::kSurfacing, ksverr::kPolygonizerSurfacingNotFinite) \
    X(pzNormalBlur, ksvpoly::FieldStage::kSurfacing, ksverr::kPolygonizerSurfacingNotFinite)   \
    X(pzNormalBlurIterations, ksvpoly::FieldStage::kSurfacing, 0)                              \
    /* denoise */                                                                              \
    X(dnStrength, ksvpoly::FieldStage::kDenoise, ksverr::kPolygonizerDenoiseNotFinite)         \
    X(dnPower, ksvpoly::FieldStage::kDenoise, ksverr::kPolygonizerDenoiseNotFinite)            \
    X(dnMaxNeighbors, ksvpoly::FieldStage::kDenoise, 0)                                        \
    X(dnRadiusFactor, ksvpoly::FieldStage::kDenoise, ksverr::kPolygonizerDenoiseNotFinite)     \
    /* anisotropy */                                                                           \
    X(pcaPower, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite)     \
    X(pcaMaxNeighbors, ksvpoly::FieldStage::kAnisotropy, 0)                                    \
    X(pcaRadiusFactor, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite) \
    X(pcaWeightThreshold, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite) \
    X(pcaCenterMode, ksvpoly::FieldStage::kAnisotropy, 0)                                      \
    X(pcaOrient, ksvpoly::FieldStage::kAnisotropy, 0)                                          \
    X(pcaMinRatio, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite)  \
    X(pcaMaxStretch, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite) \
    X(pcaAxisA.x, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite)   \
    X(pcaAxisA.y, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite)   \
    X(pcaAxisA.z, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite)   \
    X(pcaAxisB.x, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite)   \
    X(pcaAxisB.y, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite)   \
    X(pcaAxisB.z, ksvpoly::FieldStage::kAnisotropy, ksverr::kPolygonizerAnisotropyNotFinite)   \
    X(pcaScaling, ksvpoly::FieldStage::kAnisotropy, 0)                                         \
    /* region */                                                                               \
    X(roMin.x, ksvpoly::FieldStage::kRegion, ksverr::kPolygonizerRegionNotFinite)              \
    X(roMin.y, ksvpoly::FieldStage::kRegion, ksverr::kPolygonizerRegionNotFinite)              \
    X(roMin.z, ksvpoly::FieldStage::kRegion, ksverr::kPolygonizerRegionNotFinite)              \
    X(roMax.x, ksvpoly::FieldStage::kRegion, ksverr::kPolygonizerRegionNotFinite)              \
    X(roMax.y, ksvpoly::FieldStage::kRegion, ksverr::kPolygonizerRegionNotFinite)              \
    X(roMax.z, ksvpoly::FieldStage::kRegion, ksverr::kPolygonizerRegionNotFinite)              \
    /* liquid filaments and motion plotting */                                                 \
    X(lfMaxNeighbors, ksvpoly::FieldStage::kFilaments, 0)                                      \
    X(lfDefault.enabled, ksvpoly::FieldStage::kFilaments, 0)                                   \
    X(lfDefault.connectSame, ksvpoly::FieldStage::kFilaments, 0)                               \
    X(lfDefault.connectOther, ksvpoly::FieldStage::kFilaments, 0)                              \
    X(lfDefault.acceptOther, ksvpoly::FieldStage::kFilaments, 0)                               \
    X(lfDefault.kind, ksvpoly::FieldStage::kFilaments, 0)                                      \
    X(lfDefault.reach, ksvpoly::FieldStage::kFilaments, 0)                                     \
    X(lfDefault.stepDensity, ksvpoly::FieldStage::kFilaments, 0)                               \
    X(lfDefault.opacity, ksvpoly::FieldStage::kFilaments, 0)                                   \
    X(lfDefault.thickness, ksvpoly::FieldStage::kFilaments, 0)                                 \
    X(lfDefault.fadeDistance, ksvpoly::FieldStage::kFilaments, 0)                              \
    X(lfDefault.budgetMode, ksvpoly::FieldStage::kFilaments, 0)                                \
    X(lfDefault.budget, ksvpoly::FieldStage::kFilaments, 0)                                    \
    X(lfDefault.budgetFade, ksvpoly::FieldStage::kFilaments, 0)                                \
    X(mppDefault.flags, ksvpoly::FieldStage::kStreaks, 0)                                      \
    X(mppDefault.samplesPerCell, ksvpoly::FieldStage::kStreaks, ksverr::kPolygonizerStreakDefaultNotFinite) \
    X(mppDefault.velocityScale, ksvpoly::FieldStage::kStreaks, ksverr::kPolygonizerStreakDefaultNotFinite) \
    X(mppDefault.offset, ksvpoly::FieldStage::kStreaks, ksverr::kPolygonizerStreakDefaultNotFinite) \
    X(mppDefault.shrink, ksvpoly::FieldStage::kStreaks, ksverr::kPolygonizerStreakDefaultNotFinite) \
    /* field filtering, merging, debugging */                                                  \
    X(pzBlur, ksvpoly::FieldStage::kSurfacing, ksverr::kPolygonizerSurfacingNotFinite)         \
    X(pzBlurIterations, ksvpoly::FieldStage::kSurfacing, 0)                                    \
    X(pzWeldFactor, ksvpoly::FieldStage::kSurfacing, ksverr::kPolygonizerSurfacingNotFinite)   \
    X(pzBorderMerge, ksvpoly::FieldStage::kSurfacing, 0)                                       \
    X(allowSingleParticle, ksvpoly::FieldStage::kSurfacing, 0)                                 \
    X(debugMode, ksvpoly::FieldStage::kSurfacing, 0)                                           \
    X(doneBellFlag, ksvpoly::FieldStage::kSurfacing, 0)                                        \
    X(doneBellLevel, ksvpoly::FieldStage::kSurfacing, 0)                                       \
    /* mesh finishing */                                                                       \
    X(transferMode, ksvpoly::FieldStage::kTransfer, 0)                                         \
    X(fixEdges, ksvpoly::FieldStage::kFinishing, 0)                                            \
    X(fixNonManifold, ksvpoly::FieldStage::kFinishing, 0)                                      \
    X(fixDoubleEdges, ksvpoly::FieldStage::kFinishing, 0)                                      \
    X(closeHoles, ksvpoly::FieldStage::kFinishing, 0)                                          \
    X(closeHolesValue, ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(closeHolesCount, ksvpoly::FieldStage::kFinishing, 0)                                     \
    X(smooth, ksvpoly::FieldStage::kFinishing, 0)                                              \
    X(smoothAmount, ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite)   \
    X(smoothWeights[0], ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(smoothWeights[1], ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(smoothWeights[2], ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(smoothAngles[0], ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(smoothAngles[1], ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(smoothAngles[2], ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(smoothIterations, ksvpoly::FieldStage::kFinishing, 0)                                    \
    X(quadrangulate, ksvpoly::FieldStage::kFinishing, 0)                                       \
    X(quadAngles[0], ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite)  \
    X(quadAngles[1], ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite)  \
    X(removeInteriors, ksvpoly::FieldStage::kFinishing, 0)                                     \
    X(removeInteriorsFlag, ksvpoly::FieldStage::kInteriors, 0)                                 \
    X(pcaNormals, ksvpoly::FieldStage::kFinishing, 0)                                          \
    X(pcaNormalsAmount, ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(pcaNormalsDistance, ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(pcaNormalsFactor, ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(pcaNormalsMinNeighbors, ksvpoly::FieldStage::kFinishing, 0)                              \
    X(pcaNormalsMaxNeighbors, ksvpoly::FieldStage::kFinishing, 0)                              \
    X(pcaNormalsParamA, ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(pcaNormalsParamB, ksvpoly::FieldStage::kFinishing, ksverr::kPolygonizerFinishingNotFinite) \
    X(pcaNormalsParamC, ksvpoly::FieldStage::kFinishing, 0)                                    \
    X(pcaNormalsFlag, ksvpoly::FieldStage::kFinishing, 0)
// clang-format on
