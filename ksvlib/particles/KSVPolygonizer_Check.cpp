// CheckAndFix: the validation pass that must succeed before a build.
#include <cmath>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace {

// A caller's code list: capacity on entry, codes written on return.
struct CodeList
{
    int* codes;
    int* count;
    int capacity;
    int written = 0;

    CodeList(int* c, int* n) : codes(c), count(n), capacity(c && n && *n > 0 ? *n : 0) {}
    void Add(int code)
    {
        if (written < capacity) codes[written++] = code;
    }
    ~CodeList()
    {
        if (count) *count = written;
    }
};

template <typename T>
void Clamp(T& v, T lo, T hi)
{
    if (v < lo) v = lo;
    if (v > hi) v = hi;
}

template <typename T>
void AtLeast(T& v, T lo)
{
    if (v < lo) v = lo;
}

template <typename P>
void Drop(P& pointer, int32_t& count)
{
    pointer = nullptr;
    count = 0;
}

}  // namespace

bool KSVPolygonizer::CheckAndFix(bool useCallbacks, int* warnings, int* warningCount, int* errors, int* errorCount)
{
    CodeList warningList(warnings, warningCount), errorList(errors, errorCount);
    validated = 1;

    auto say = [&](m_callback_log fn, void* user, int code) {
        if (!useCallbacks || !fn) return;
        char text[KSVTools::kPathCapacity];
        KSVTools::GetErrorDescription(code, text, true, logPrefix, sizeof(text));
        fn(text, user);
    };
    auto warning = [&](int code) {
        warningList.Add(code);
        say(warningFn, warningUser, code);
    };
    auto error = [&](int code) {
        validated = 0;
        errorList.Add(code);
        say(errorFn, errorUser, code);
    };

    const int n = posCount;
    if (!pos && n <= 0) return true;                    // nothing will be built
    if (pos && n == 1 && !allowSingleParticle) return true;  // the build gives an empty mesh

    if (useCallbacks && (!warningFn || !errorFn)) warning(235);
    if (!pos && n > 0) error(236);

    // Per-particle values: one for all (count 1) or one each.
    struct Values
    {
        const void* array;
        int32_t count;
        int error, warning;
    };
    const Values values[] = {{rad, radCount, 237, 252}, {fof, fofCount, 238, 253}, {typ, typCount, 239, 254},
                             {mod, modCount, 240, 255}, {iso, isoCount, 241, 256}, {opa, opaCount, 242, 257}};
    for (const Values& v : values)
        if ((!v.array && !(v.count <= 0 && n <= v.count)) || (v.count != 1 && v.count < n)) error(v.error);
    for (const Values& v : values)
        if (v.count > n) warning(v.warning);

    // Arrays with one entry per particle when given.
    auto perParticle = [&](const void* array, int32_t count, int code) {
        if ((array && count < n) || (!array && count > 0)) error(code);
    };
    perParticle(scl, sclCount, 245);
    perParticle(rot, rotCount, 246);
    if (sclCount != rotCount) {
        warning(266);
        Drop(scl, sclCount);
        Drop(rot, rotCount);
    }
    if (sclCount > n) warning(260);
    if (rotCount > n) warning(261);

    perParticle(lfp, lfpCount, 247);
    if (lfpCount > n) warning(262);
    if (lfp && lfpCount > 0) {
        bool illegal = false, anyActive = false;
        for (int i = 0; i < lfpCount && !illegal; ++i) {
            const m_struct_lfProperty* e = lfp[i];
            if (!e || !ksvpoly::LfActive(*e)) continue;
            if (!ksvpoly::LfLegal(*e))
                illegal = true;
            else
                anyActive = true;
        }
        if (illegal || (!anyActive && !ksvpoly::LfActive(lfDefault))) {
            lfDefault = ksvpoly::DefaultLfProperty();
            Drop(lfp, lfpCount);
            if (illegal) warning(268);
        }
    }

    perParticle(mpp, mppCount, 248);
    if (mppCount > n) warning(263);
    perParticle(gid, gidCount, 249);
    if (gidCount > n) warning(264);

    struct User
    {
        const void* array;
        int32_t count;
    };
    const User user[] = {{usrCol, usrColCount},       {usrVec[0], usrVecCount[0]}, {usrVec[1], usrVecCount[1]},
                         {usrFlt[0], usrFltCount[0]}, {usrFlt[1], usrFltCount[1]}, {usrFlt[2], usrFltCount[2]},
                         {usrFlt[3], usrFltCount[3]}};
    for (const User& u : user) perParticle(u.array, u.count, 250);
    for (const User& u : user)
        if (u.count > n) warning(265);

    if (!hline && hlineCount > 0) error(251);

    if (pzResolution <= 0.0f) {
        Drop(pos, posCount);  // nothing will be built
        return validated == 1;
    }

    if (pzMethod == 0 || pzMethod > 2) pzMethod = 1;
    AtLeast(pzBlur, 0.0f);
    AtLeast(pzBlurIterations, 0);
    AtLeast(pzGradientStep, 0.001f);
    AtLeast(pzNormalBlur, 0.0f);
    AtLeast(pzNormalBlurIterations, 0);
    if (!pzNormals) {
        pzNormalBlur = 0.0f;
        pzNormalBlurIterations = 0;
    }

    for (float KSVVector3f::*axis : {&KSVVector3f::x, &KSVVector3f::y, &KSVVector3f::z})
        if (roMax.*axis < roMin.*axis) std::swap(roMin.*axis, roMax.*axis);

    AtLeast(pzTileSize, 8);
    AtLeast(pzTileBorder, 1);
    if (pzTileBorder < 1 + ksvpoly::BlurReach(*this)) warning(273);
    if (pzTileSize > 0 && static_cast<float>(pzTileBorder) / static_cast<float>(pzTileSize) >= 0.25f) warning(274);

    Clamp(dnStrength, 0.0f, 1.0f);
    AtLeast(dnPower, 0.0f);
    Clamp(dnMaxNeighbors, 0, 16384);
    AtLeast(dnRadiusFactor, 0.0f);

    if (pcaPower > 0.0) {
        if (scl || rot) {
            pcaPower = 0.0;
            warning(267);
        } else {
            if (pcaMinRatio <= 0.0 || pcaMaxStretch <= 0.0) {
                pcaScaling = 0;
            } else if (pcaScaling) {
                if (pcaMinRatio > pcaMaxStretch) std::swap(pcaMinRatio, pcaMaxStretch);
                if (pcaMinRatio > 0.5) pcaMinRatio = 0.5;
                AtLeast(pcaMaxStretch, 1.0);
            }
            if (pcaMaxNeighbors < 1 || pcaRadiusFactor <= 0.0f || pcaWeightThreshold <= 0.0f ||
                (pcaCenterMode != 0 && pcaCenterMode != 2))
                pcaPower = 0.0;
            if (pcaOrient) {
                for (KSVVector3f* axis : {&pcaAxisA, &pcaAxisB}) {
                    const float length = axis->Length();
                    if (length < 1e-15f)
                        pcaPower = 0.0;
                    else
                        *axis = *axis * (1.0f / length);
                }
            }
        }
    }

    Clamp(lfMaxNeighbors, 0, 65535);
    if (lfMaxNeighbors == 0) {
        lfDefault = ksvpoly::DefaultLfProperty();
        Drop(lfp, lfpCount);
    }
    if (ksvpoly::LfActive(lfDefault) && !ksvpoly::LfLegal(lfDefault)) {
        lfDefault = ksvpoly::DefaultLfProperty();
        warning(269);
    }

    mppDefault.flags =
        (mppDefault.flags & 1) && mppDefault.samplesPerCell > 0.0f && mppDefault.velocityScale != 0.0f ? 1 : 0;
    AtLeast(mppDefault.samplesPerCell, 0.0f);
    Clamp(mppDefault.offset, -0.5f, 0.5f);
    Clamp(mppDefault.shrink, 0.0f, 1.0f);

    Clamp(pzWeldFactor, 0.0f, 1.0f);
    if (pzBorderMerge > 32) pzBorderMerge = 32;
    if (transferMode == -1) transferMode = gid ? KSVGeometry::viTransferIslands : KSVGeometry::viTransferGlobal;
    if (!fixNonManifold && !fixDoubleEdges) fixEdges = 0;
    closeHoles = (closeHoles & 1) && closeHolesValue != 0.0f && closeHolesCount > 2 ? 1 : 0;
    smooth = (smooth & 1) && smoothAmount > 0.0 &&
                     (smoothWeights[0] > 0.0f || smoothWeights[1] > 0.0f || smoothWeights[2] > 0.0f)
                 ? 1
                 : 0;
    if (quadAngles[0] < 0.0f) quadrangulate = 0;

    AtLeast(pcaNormals, 0);
    Clamp(pcaNormalsAmount, 0.0f, 1.0f);
    AtLeast(pcaNormalsFactor, 1e-6f);
    AtLeast(pcaNormalsMinNeighbors, 3);
    AtLeast(pcaNormalsMaxNeighbors, 16);
    AtLeast(pcaNormalsMaxNeighbors, pcaNormalsMinNeighbors);
    AtLeast(pcaNormalsParamC, int16_t(0));
    if (!pzNormals) {
        pcaNormals = 0;
        pcaNormalsAmount = 0.0f;
    }

    mppActive = 0;
    if (mppDefault.flags) {
        mppActive = 1;
    } else if (mpp) {
        for (int i = 0; i < mppCount && !mppActive; ++i)
            if (mpp[i] && mpp[i]->flags && mpp[i]->samplesPerCell > 0.0f) mppActive = 1;
    }

    const bool velShort = !vel || velCount < n;
    if (pzMotions && velShort) error(243);
    if (pzColors && (!col || colCount < n)) error(244);
    if (mppActive && velShort) error(243);
    if (pzMotions && velCount > n) warning(258);
    if (pzColors && colCount > n) warning(259);
    if (mppActive && velCount > n) warning(258);

    return validated == 1;
}
