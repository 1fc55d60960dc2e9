// CheckAndFix: the validation pass that must succeed before a build.
#include <cmath>
#include <new>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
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

// The codes a check finds: into the caller's lists and, when asked, to the
// warning and error callbacks, each as its line (ksvpoly::ErrorLine: the
// code's sentence, or where a field is given and the code names one, what
// is said of the field). An error also marks the settings invalid.
class Reports
{
public:
    Reports(KSVPolygonizer& polygonizer, bool callbacks, int* warnings, int* warningCount, int* errors, int* errorCount)
        : m_p(polygonizer),
          m_useCallbacks(callbacks),
          m_warningList(warnings, warningCount),
          m_errorList(errors, errorCount)
    {
    }

    void Warning(int code, const char* field = nullptr)
    {
        m_warningList.Add(code);
        Say(m_p.warningFn, m_p.warningUser, code, field);
    }

    void Error(int code, const char* field = nullptr)
    {
        m_p.validated = 0;
        m_errorList.Add(code);
        Say(m_p.errorFn, m_p.errorUser, code, field);
    }

private:
    KSVPolygonizer& m_p;
    bool m_useCallbacks;
    CodeList m_warningList, m_errorList;

    void Say(KSVPolygonizer::m_callback_log fn, void* user, int code, const char* field) const
    {
        if (!m_useCallbacks || !fn) return;
        char text[KSVTools::kPathCapacity];
        ksvpoly::ErrorLine(m_p.logPrefix, code, field, text, sizeof(text));
        fn(text, user);
    }
};

// Arrays with one entry per particle (n) when given.
void CheckPerParticle(Reports& out, int n, const void* array, int32_t count, int code)
{
    if ((array && count < n) || (!array && count > 0)) out.Error(code);
}

// Per-particle values: one for all (count 1) or one each.
void CheckValues(KSVPolygonizer& p, Reports& out, int n)
{
    struct Values
    {
        const void* array;
        int32_t count;
        int error, warning;
    };
    const Values values[] = {{p.rad, p.radCount, 237, 252}, {p.fof, p.fofCount, 238, 253},
                             {p.typ, p.typCount, 239, 254}, {p.mod, p.modCount, 240, 255},
                             {p.iso, p.isoCount, 241, 256}, {p.opa, p.opaCount, 242, 257}};
    for (const Values& v : values)
        if ((!v.array && !(v.count <= 0 && n <= v.count)) || (v.count != 1 && v.count < n)) out.Error(v.error);
    for (const Values& v : values)
        if (v.count > n) out.Warning(v.warning);
}

// Scales and rotations come together or not at all.
void CheckBoxes(KSVPolygonizer& p, Reports& out, int n)
{
    CheckPerParticle(out, n, p.scl, p.sclCount, 245);
    CheckPerParticle(out, n, p.rot, p.rotCount, 246);
    if (p.sclCount != p.rotCount) {
        out.Warning(266);
        Drop(p.scl, p.sclCount);
        Drop(p.rot, p.rotCount);
    }
    if (p.sclCount > n) out.Warning(260);
    if (p.rotCount > n) out.Warning(261);
}

// A filament property the walks can use: besides the distances, density and
// budgets (0 or more), an opacity and thickness that are numbers.
bool FilamentLegal(const KSVPolygonizer::m_struct_lfProperty& e)
{
    return ksvpoly::LfLegal(e) && std::isfinite(e.opacity) && std::isfinite(e.thickness);
}

// The particles' filament settings: one illegal entry, or none active where
// the default is not either, drops them all.
void CheckFilamentArray(KSVPolygonizer& p, Reports& out, int n)
{
    CheckPerParticle(out, n, p.lfp, p.lfpCount, 247);
    if (p.lfpCount > n) out.Warning(262);
    if (!p.lfp || p.lfpCount <= 0) return;
    bool illegal = false, anyActive = false;
    for (int i = 0; i < p.lfpCount && !illegal; ++i) {
        const KSVPolygonizer::m_struct_lfProperty* e = p.lfp[i];
        if (!e || !ksvpoly::LfActive(*e)) continue;
        if (!FilamentLegal(*e))
            illegal = true;
        else
            anyActive = true;
    }
    if (illegal || (!anyActive && !ksvpoly::LfActive(p.lfDefault))) {
        p.lfDefault = ksvpoly::DefaultLfProperty();
        Drop(p.lfp, p.lfpCount);
        if (illegal) out.Warning(268);
    }
}

// Motion settings, group ids, user arrays and hair lines.
void CheckOtherArrays(KSVPolygonizer& p, Reports& out, int n)
{
    CheckPerParticle(out, n, p.mpp, p.mppCount, 248);
    if (p.mppCount > n) out.Warning(263);
    CheckPerParticle(out, n, p.gid, p.gidCount, 249);
    if (p.gidCount > n) out.Warning(264);

    struct User
    {
        const void* array;
        int32_t count;
    };
    const User user[] = {{p.usrCol, p.usrColCount},       {p.usrVec[0], p.usrVecCount[0]},
                         {p.usrVec[1], p.usrVecCount[1]}, {p.usrFlt[0], p.usrFltCount[0]},
                         {p.usrFlt[1], p.usrFltCount[1]}, {p.usrFlt[2], p.usrFltCount[2]},
                         {p.usrFlt[3], p.usrFltCount[3]}};
    for (const User& u : user) CheckPerParticle(out, n, u.array, u.count, 250);
    for (const User& u : user)
        if (u.count > n) out.Warning(265);

    if (!p.hline && p.hlineCount > 0) out.Error(251);
}

// Surfacing, region and tiles.
void FixSurfacing(KSVPolygonizer& p, Reports& out)
{
    if (p.pzMethod == 0 || p.pzMethod > 2) p.pzMethod = 1;
    AtLeast(p.pzBlur, 0.0f);
    AtLeast(p.pzBlurIterations, 0);
    AtLeast(p.pzGradientStep, 0.001f);
    AtLeast(p.pzNormalBlur, 0.0f);
    AtLeast(p.pzNormalBlurIterations, 0);
    if (!p.pzNormals) {
        p.pzNormalBlur = 0.0f;
        p.pzNormalBlurIterations = 0;
    }

    for (float KSVVector3f::*axis : {&KSVVector3f::x, &KSVVector3f::y, &KSVVector3f::z})
        if (p.roMax.*axis < p.roMin.*axis) std::swap(p.roMin.*axis, p.roMax.*axis);

    int cuts[2];
    const int cut = ksvpoly::CutSurfacingCosts(p, cuts, 2);
    for (int k = 0; k < cut; ++k) out.Warning(cuts[k]);
    AtLeast(p.pzTileSize, 8);
    AtLeast(p.pzTileBorder, 1);
    if (p.pzTileBorder < 1 + ksvpoly::BlurReach(p)) out.Warning(273);
    if (p.pzTileSize > 0 && static_cast<float>(p.pzTileBorder) / static_cast<float>(p.pzTileSize) >= 0.25f)
        out.Warning(274);
}

void FixDenoise(KSVPolygonizer& p)
{
    Clamp(p.dnStrength, 0.0f, 1.0f);
    AtLeast(p.dnPower, 0.0f);
    AtLeast(p.dnMaxNeighbors, 0);  // its bound with the other neighbour counts (FixFinishing)
    AtLeast(p.dnRadiusFactor, 0.0f);
}

// Anisotropy is off with boxes, and wherever its settings cannot work.
void FixAnisotropy(KSVPolygonizer& p, Reports& out)
{
    if (!(p.pcaPower > 0.0)) return;
    if (p.scl || p.rot) {
        p.pcaPower = 0.0;
        out.Warning(267);
        return;
    }
    const bool scaling = p.pcaScaling != 0;
    if (p.pcaMinRatio <= 0.0 || p.pcaMaxStretch <= 0.0) {
        p.pcaScaling = 0;
    } else if (p.pcaScaling) {
        if (p.pcaMinRatio > p.pcaMaxStretch) std::swap(p.pcaMinRatio, p.pcaMaxStretch);
        if (p.pcaMinRatio > 0.5) p.pcaMinRatio = 0.5;
        AtLeast(p.pcaMaxStretch, 1.0);
    }
    if (p.pcaMaxNeighbors < 1 || p.pcaRadiusFactor <= 0.0f || p.pcaWeightThreshold <= 0.0f ||
        (p.pcaCenterMode != 0 && p.pcaCenterMode != 2))
        p.pcaPower = 0.0;
    if (p.pcaOrient) {
        for (KSVVector3f* axis : {&p.pcaAxisA, &p.pcaAxisB}) {
            const float length = axis->Length();
            if (length < 1e-15f)
                p.pcaPower = 0.0;
            else
                *axis = *axis * (1.0f / length);
        }
    }
    // Scaling asked for, but off by its ratio or stretch: the scales are
    // then the covariance itself, often far below 1 (an empty mesh).
    if (p.pcaPower > 0.0 && scaling && !p.pcaScaling) out.Warning(ksverr::kPolygonizerScalingOff);
}

// The oriented-box drawing (boxes given, or made by the anisotropy) draws
// nothing along a ray axis it does not know.
void CheckBoxShape(const KSVPolygonizer& p, Reports& out)
{
    const bool boxes = (p.scl && p.rot) || p.pcaPower > 0.0;
    if (boxes && (p.pzBoxShape[0] < -2 || p.pzBoxShape[0] > 2)) out.Error(ksverr::kPolygonizerBoxRayAxis);
}

// Filaments and motion plotting defaults.
void FixFilamentsAndMotions(KSVPolygonizer& p, Reports& out)
{
    Clamp(p.lfMaxNeighbors, 0, 65535);
    if (p.lfMaxNeighbors == 0) {
        p.lfDefault = ksvpoly::DefaultLfProperty();
        Drop(p.lfp, p.lfpCount);
    }
    if (ksvpoly::LfActive(p.lfDefault) && !FilamentLegal(p.lfDefault)) {
        p.lfDefault = ksvpoly::DefaultLfProperty();
        out.Warning(269);
    }

    KSVPolygonizer::m_struct_mpProperty& m = p.mppDefault;
    m.flags = (m.flags & 1) && m.samplesPerCell > 0.0f && m.velocityScale != 0.0f ? 1 : 0;
    AtLeast(m.samplesPerCell, 0.0f);
    Clamp(m.offset, -0.5f, 0.5f);
    Clamp(m.shrink, 0.0f, 1.0f);
}

// The weld, the seams and the finishing chain.
void FixFinishing(KSVPolygonizer& p, Reports& out)
{
    Clamp(p.pzWeldFactor, 0.0f, 1.0f);
    Clamp(p.pzBorderMerge, 0, 32);
    if (p.transferMode == -1) p.transferMode = p.gid ? KSVGeometry::viTransferIslands : KSVGeometry::viTransferGlobal;
    if (!p.fixNonManifold && !p.fixDoubleEdges) p.fixEdges = 0;
    p.closeHoles = (p.closeHoles & 1) && p.closeHolesValue != 0.0f && p.closeHolesCount > 2 ? 1 : 0;
    p.smooth = (p.smooth & 1) && p.smoothAmount > 0.0 &&
                       (p.smoothWeights[0] > 0.0f || p.smoothWeights[1] > 0.0f || p.smoothWeights[2] > 0.0f)
                   ? 1
                   : 0;
    if (ksvpoly::CutSmoothingCost(p)) out.Warning(ksverr::kPolygonizerSmoothPassesCut);
    if (p.quadAngles[0] < 0.0f) p.quadrangulate = 0;

    AtLeast(p.pcaNormals, 0);
    Clamp(p.pcaNormalsAmount, 0.0f, 1.0f);
    AtLeast(p.pcaNormalsFactor, 1e-6f);
    AtLeast(p.pcaNormalsMinNeighbors, 3);
    AtLeast(p.pcaNormalsMaxNeighbors, 16);
    AtLeast(p.pcaNormalsMaxNeighbors, p.pcaNormalsMinNeighbors);
    AtLeast(p.pcaNormalsParamC, int16_t(0));
    if (!p.pzNormals) {
        p.pcaNormals = 0;
        p.pcaNormalsAmount = 0.0f;
    }
    int passCuts[2];
    const int passesCut = ksvpoly::CutPcaNormalPasses(p, passCuts, 2);
    for (int k = 0; k < passesCut; ++k) out.Warning(passCuts[k]);
    const char* counts[4];
    const int countsCut = ksvpoly::CutNeighbourCounts(p, counts, 4);
    for (int k = 0; k < countsCut; ++k) out.Warning(ksverr::kPolygonizerNeighboursCut, counts[k]);
}

// Motion plotting is on by default or for any particle; it and the motions
// need velocities, the colours colours.
void CheckMotionsAndColours(KSVPolygonizer& p, Reports& out, int n)
{
    p.mppActive = 0;
    if (p.mppDefault.flags) {
        p.mppActive = 1;
    } else if (p.mpp) {
        for (int i = 0; i < p.mppCount && !p.mppActive; ++i)
            if (p.mpp[i] && p.mpp[i]->flags && p.mpp[i]->samplesPerCell > 0.0f) p.mppActive = 1;
    }

    const bool velShort = !p.vel || p.velCount < n;
    if (p.pzMotions && velShort) out.Error(243);
    if (p.pzColors && (!p.col || p.colCount < n)) out.Error(244);
    if (p.mppActive && velShort) out.Error(243);
    if (p.pzMotions && p.velCount > n) out.Warning(258);
    if (p.pzColors && p.colCount > n) out.Warning(259);
    if (p.mppActive && p.velCount > n) out.Warning(258);
}

}  // namespace

bool KSVPolygonizer::CheckAndFix(bool useCallbacks, int* warnings, int* warningCount, int* errors, int* errorCount)
{
    Reports out(*this, useCallbacks, warnings, warningCount, errors, errorCount);
    validated = 1;

    const int n = posCount;
    if (!pos && n <= 0) return true;                    // nothing will be built
    if (pos && n == 1 && !allowSingleParticle) return true;  // the build gives an empty mesh

    if (useCallbacks && (!warningFn || !errorFn)) out.Warning(235);
    if (!pos && n > 0) out.Error(236);
    CheckValues(*this, out, n);
    CheckBoxes(*this, out, n);
    CheckFilamentArray(*this, out, n);
    CheckOtherArrays(*this, out, n);

    // Nothing that depends on the cell size can be checked without one (a
    // resolution below 2^-128 has no float cell either).
    if (!std::isfinite(pzResolution) || (pzResolution > 0.0f && !std::isfinite(1.0f / pzResolution))) {
        out.Error(ksverr::kPolygonizerResolution);
        return false;
    }
    if (pzResolution <= 0.0f) {
        Drop(pos, posCount);  // nothing will be built
        return validated == 1;
    }
    ksvpoly::NonFinite nonFinite[8];
    const int groups = ksvpoly::NonFiniteSettings(*this, nonFinite, 8);
    for (int k = 0; k < groups; ++k) out.Error(nonFinite[k].code, nonFinite[k].field);

    FixSurfacing(*this, out);
    FixDenoise(*this);
    FixAnisotropy(*this, out);
    CheckBoxShape(*this, out);
    FixFilamentsAndMotions(*this, out);
    FixFinishing(*this, out);
    CheckMotionsAndColours(*this, out, n);
    // The values themselves, once every array is known to be long enough.
    auto checkData = [&]() {
        int codes[16];
        const int bad = ksvpoly::CheckParticleData(*this, n, codes, 16);
        for (int k = 0; k < bad; ++k) out.Error(codes[k]);
    };
    if (validated == 1) checkData();
    // The tile last: its bound follows every particle's reach. The reaches
    // were held to 64 tiles of the size asked for; a smaller tile holds
    // them again.
    const int tileCut = validated == 1 ? ksvpoly::CutTileSize(*this) : 0;
    if (tileCut) {
        out.Warning(tileCut);
        checkData();
    }
    // The whole build, once the tile is known: its work and its memory.
    if (validated == 1) {
        // The estimate's own sample of the field needs memory too: where even
        // that cannot be had, the build could not be.
        try {
            const ksvpoly::BuildCost cost(*this);
            if (cost.code) {
                out.Error(cost.code, cost.named);
                if (useCallbacks) cost.Say(*this);
            }
        } catch (const std::bad_alloc&) {
            out.Error(ksverr::kMemory);
        }
    }
    return validated == 1;
}
