#pragma once
// Particles to a polygon mesh: the particles are drawn as soft spheres or
// oriented boxes into small voxel grids, tile by tile, the grids are surfaced
// at an iso value, and the tile meshes are merged and cleaned.
//
// A plain settings-and-inputs record: the caller fills the fields, calls
// CheckAndFix, then BuildGeometry with the output mesh. Every array hung on
// the object stays the caller's; a build swaps its own temporary arrays in
// while it runs and hands the caller's back before it returns.
//
// Every numeric setting is listed once more, in KSVPolygonizer_Fields.h, for
// the check that the float settings are finite and for the tests that try
// each one: a setting added here goes there too (a test fails until it does).
#include <cstdint>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/grid/storage/KSVGrid.h"

class KSVGeometry;

class KSVPolygonizer
{
public:
    // A line of text (valid during the call only) and the callback's user pointer.
    typedef void (*m_callback_log)(const char* text, void* user);
    // Tile surfacing progress: state 0 when a tile starts, 1 when it is done.
    typedef void (*m_callback_tileProgress)(void* user, int tile, int tileCount, int state, double percent);

    // Liquid filaments of one particle.
    struct m_struct_lfProperty
    {
        uint8_t enabled;       // the particle takes part
        uint8_t connectSame;   // may connect to particles of its own kind
        uint8_t connectOther;  // may connect to particles of another kind
        uint8_t acceptOther;   // accepts connections from particles of another kind
        int32_t kind;
        float reach;           // search distance in multiples of twice the particle's extent (up to 1e30)
        float stepDensity;     // the walk steps by max(cell size, 1 / stepDensity)
        // The samples' radius (thickness times the particles') must stay
        // within 64 tiles and the coordinate limit, their opacity (times the
        // particles') within 1e10: else the check refuses them with 290.
        float opacity;         // opacity factor of the samples
        // Radius factor of the samples. Their drawing (the cells each
        // covers in every tile grid it meets) counts in the check's estimate
        // of the build's time (299), and is held to pzMaxCoreSeconds again
        // while the build counts them: past it, refused with 298.
        float thickness;
        float fadeDistance;    // fraction of the reach over which a connection fades
        int32_t budgetMode;    // 0 count connections, 1 sum their faded weights, other: no limit accumulates
        float budget;          // connections (or weight) at full strength
        float budgetFade;      // further connections (or weight) over which the strength falls to 0
    };

    // Motion streaks of one particle. A streak draws |velocityScale * vel| *
    // samplesPerCell / cell samples: at most 2^22 along one streak and 4096
    // per particle on average (never fewer than 2^22 in all); more are
    // refused with 285, before the build starts. A step (cell /
    // samplesPerCell) past 64 tiles or the coordinate limit is refused with
    // 291. With the blurs, the streaks count in the estimate of the build's
    // time (their samples, and the tiles their reach lists and draws into
    // times the blur iterations) and in its tiles: past pzMaxCoreSeconds or
    // the tiles' bound, refused with 299.
    struct m_struct_mpProperty
    {
        int32_t flags;         // bit 0: motion plotting on
        float samplesPerCell;  // drawing samples per cell along the streak
        float velocityScale;   // streak vector = velocityScale * vel
        float offset;          // streak centre along the streak vector, -0.5..0.5
        float shrink;          // 0..1, how much the particle thins as its streak grows
    };

    // ---- memory, threading and callbacks ----
    KSVMemory memory;
    int32_t threading;  // ksv_enum_threading
    int32_t allowAbort;
    m_callback_log logFn;
    m_callback_log warningFn;
    m_callback_log errorFn;
    const char* logPrefix;
    void* logUser;
    void* warningUser;
    void* errorUser;
    ksv_callback_progress octreeProgressFn;
    m_callback_tileProgress polygonizeProgressFn;
    ksv_callback_progress denoiseProgressFn;
    ksv_callback_progress pcaProgressFn;
    void* progressUser;
    int32_t validated;

    // Settings that are not finite numbers are refused, never repaired: the
    // check fails with the code of their group (277 the resolution, or one
    // so small that its cell size is not finite; 278 the other surfacing
    // settings, 279 the region, 280 denoise, 281 anisotropy, 282 the
    // finishing chain, 283 mppDefault when its bit 0 is set), once a group,
    // its line naming the group's first such field (see CheckAndFix). Only
    // the filament properties keep their own rule: one that is not a number
    // (or negative where a distance, density or budget is) switches the
    // filaments off with warning 268 or 269.
    //
    // Settings that cost memory or time have bounds, applied by the check
    // before a build allocates anything: a value past its bound is cut to it
    // with a warning (286 to 289, 295 to 297, 302), or refused where cutting
    // would draw something else (276, 284, 285, 290, 291, 293, 303). Each
    // bound is told at its field. Taken together they are bounded once more:
    // the check estimates the whole build from the particles. A sample of
    // them, drawn and blurred as the tiles draw and blur, gives the surface
    // the tiles will cut; from it and the particles come the memory of every
    // stage that holds some at once (the team's tile grids, the tile octree
    // and meshes, the merge and seam weld, the finishing chain with its
    // octrees and the transfer) and the processor time of every stage (the
    // particle passes, the filament samples, the tiles' drawing, blurs and
    // surfacing, the merge, the repairs, smoothing, transfer,
    // quadrangulation, interior removal and PCA normals). A record whose
    // memory passes what there is (the memory record's limit, else the
    // machine's memory) is refused with 300; one whose time passes
    // pzMaxCoreSeconds, or that makes more than 131,072 tiles (or 8 a
    // particle), with 299, its line naming the stage that takes the
    // longest. The filament samples' drawing is held to the same ceiling
    // while the build counts them (298). The sentences come with a line of
    // the estimate's numbers.

    // ---- surfacing ----
    uint16_t pzMethod;       // 1 marching cubes, 2 tetrahedra
    uint16_t pzOctreeRadii;  // tiles list every particle whose reach touches them
    float pzIsoValue;
    // Cells per unit length. The memory a build will hold at it (above all
    // the mesh its surface makes, a few hundred bytes a triangle through the
    // finishing chain) is estimated by the check: past the memory record's
    // limit, or the machine's memory where there is none, it refuses with
    // 300.
    float pzResolution;
    // The most processor time, in seconds of one core, the check lets a
    // build take by its estimate (the sum of its stages'): 4800 by default,
    // ten minutes of 8 cores. Past it the check refuses with 299; raise it
    // for longer builds. Not a finite number: 278.
    float pzMaxCoreSeconds;
    // Tile edge in cells. Every thread holds its grids of (tile + 2 border)^3
    // cells: a tile above 64 is cut (warning 286) to what the particles need,
    // the smallest tile whose one leaf holds every particle's field (or, for
    // a scene across a plane through the origin, the fields' span), but not
    // below 64, and never kept above 128. Nor is a tile kept whose grids
    // (the field and one per attribute component) pass 512 MiB on one
    // thread (warning 297); and the team that surfaces the tiles holds at
    // most 512 MiB of grids (32 MiB a thread on a team of more than 16):
    // past that, fewer threads surface them, with the same mesh.
    int32_t pzTileSize;
    int32_t pzTileBorder;    // extra cells around a tile; at most 33, the largest blur's need (warning 287)
    // Shape integers of the oriented-box drawing; where boxes are drawn (given,
    // or made by the anisotropy) the ray axis [0] is -2..2, else error 292.
    int32_t pzBoxShape[5];
    uint8_t pzMotions;
    uint8_t pzColors;
    uint8_t pzNormals;
    uint8_t mppActive;       // computed by CheckAndFix
    float pzGradientStep;
    float pzNormalBlur;
    int32_t pzNormalBlurIterations;  // at most 32 (warning 288): each one widens the tile border by a cell

    // ---- denoise ----
    float dnStrength;
    float dnPower;
    int32_t dnMaxNeighbors;  // at most 16384 (warning 295 where the denoise runs)
    float dnRadiusFactor;

    // ---- anisotropy ----
    // Without its scaling (pcaScaling 0) the covariance is the scale: one
    // that stretches a particle past what the tiles can list is refused by
    // the build with 293. Scaling asked for but off by a pcaMinRatio or
    // pcaMaxStretch of 0 or less is warning 294.
    double pcaPower;
    int32_t pcaMaxNeighbors;  // at most 16384 (warning 295)
    float pcaRadiusFactor;
    float pcaWeightThreshold;
    uint16_t pcaCenterMode;
    uint16_t pcaOrient;
    KSVVector3f pcaAxisA;
    KSVVector3f pcaAxisB;
    int32_t pcaScaling;
    double pcaMinRatio;
    double pcaMaxStretch;

    // ---- region (all six 0: none) ----
    KSVVector3f roMin;
    KSVVector3f roMax;

    // ---- liquid filaments and motion plotting ----
    // The filaments add at most 4096 samples per particle on average (2^22 in
    // all where that is more, and at most 2^31 - 1 with the particles), and
    // hold at most as many connections: a reach and budget that join every
    // pair of a cloud cost its size squared. Their samples are the particles
    // of a nested build, about 100 bytes each with what that build keeps for
    // them: the cap also holds their arrays and that share within 512 MiB
    // (5.8 million samples with positions, radii, falloffs, values and
    // opacities alone, fewer with every further per-particle array). The build counts the samples before it
    // makes any, and refuses settings that pass the cap with 276.
    int32_t lfMaxNeighbors;
    m_struct_lfProperty lfDefault;
    m_struct_mpProperty mppDefault;

    // ---- field filtering, merging, debugging ----
    float pzBlur;
    // At most 32 (warning 288): each one widens the tile border by a cell,
    // and blurs every grid of every tile drawn into (the build's work, 299).
    int32_t pzBlurIterations;
    float pzWeldFactor;      // weld distance in cells
    int32_t pzBorderMerge;   // above 7: weld the tile seams; held to 0..32
    uint8_t allowSingleParticle;
    uint8_t debugMode;       // 1..4 tile boxes, 7 particles as boxes
    int16_t doneBellFlag;
    int32_t doneBellLevel;

    // ---- mesh finishing ----
    int32_t transferMode;  // KSVGeometry::m_enum_viTransferModes
    uint16_t fixEdges;
    uint8_t fixNonManifold;
    uint8_t fixDoubleEdges;
    int32_t closeHoles;
    float closeHolesValue;
    uint8_t closeHolesCount;
    int32_t smooth;
    double smoothAmount;       // smoothing passes; at most 1000 (warning 289)
    float smoothWeights[3];
    float smoothAngles[3];
    int32_t smoothIterations;  // measuring passes; at most 1000, past the passes they change nothing
    int32_t quadrangulate;
    float quadAngles[2];
    int32_t removeInteriors;
    int32_t removeInteriorsFlag;
    int32_t pcaNormals;  // PCA normal passes; at most 16 (warning 296)
    float pcaNormalsAmount;
    float pcaNormalsDistance;  // 0 or less: computed from the particles
    float pcaNormalsFactor;
    int32_t pcaNormalsMinNeighbors;  // with the maximum, at most 16384 (warning 295)
    int32_t pcaNormalsMaxNeighbors;
    float pcaNormalsParamA;
    float pcaNormalsParamB;
    int16_t pcaNormalsParamC;  // smoothing iterations of each pass; at most 256 (warning 302)
    int16_t pcaNormalsFlag;

    // ---- input arrays (the caller's; counts of 1 give one value for all) ----
    const KSVVector3f* pos;
    int32_t posCount;
    const float* rad;
    int32_t radCount;
    const float* fof;
    int32_t fofCount;
    const uint8_t* typ;  // KSVGrid::m_enum_falloffTypes
    int32_t typCount;
    const uint8_t* mod;  // KSVGrid::m_enum_drawModes
    int32_t modCount;
    const float* iso;
    int32_t isoCount;
    const float* opa;
    int32_t opaCount;
    const KSVVector3f* vel;
    int32_t velCount;
    const KSVColor4f* col;
    int32_t colCount;
    const KSVVector3f* scl;
    int32_t sclCount;
    const KSVMatrix3f* rot;
    int32_t rotCount;
    const m_struct_lfProperty* const* lfp;  // a null entry stands for lfDefault
    int32_t lfpCount;
    const m_struct_mpProperty* const* mpp;  // a null entry stands for mppDefault
    int32_t mppCount;
    const uint16_t* gid;
    int32_t gidCount;
    const KSVColor4f* usrCol;
    int32_t usrColCount;
    const KSVVector3f* usrVec[2];
    int32_t usrVecCount[2];
    const float* usrFlt[4];
    int32_t usrFltCount[4];
    const KSVGrid::m_struct_hLineObject* const* hline;  // null entries are skipped
    int32_t hlineCount;

    // Rows of the filament tables, looked up over 0..1: FADE rises from 0 to
    // 1, PROFILE is 1 at both ends and 0.65 in the middle.
    static const float lfPROFILEOVERALLFADE_VALUES[512];
    static const float lfPROFILEOVERALLPROFILE_VALUES[512];

    KSVPolygonizer();  // the defaults, counting off; the implicit destructor: nothing is owned between builds

    void SetDefaults();
    // Validates and repairs the settings. Each count holds its array's
    // capacity on entry and the number of codes written on return; codes that
    // do not fit are dropped. True when no error was found.
    //
    // With the callbacks on, each code reaches warningFn or errorFn as one
    // line, "<logPrefix>error <code>: <sentence>", the sentence the code's
    // own (KSVTools::GetErrorDescription), or where the code names a field,
    // what is said of the field: "KSVPolygonizer: pzGradientStep is not a
    // finite number." for a setting that is not finite (278 to 283, once a
    // group, naming its first such field) and "KSVPolygonizer:
    // pcaMaxNeighbors was cut to 16384." for a neighbour count cut (295, one
    // warning per count). The code lists hold the codes alone.
    //
    // Particle data no build can surface is refused, never skipped: the
    // check fails with the code of the array that holds it (236 positions,
    // 237 radii, 238 falloffs, 241 values, 242 opacities, 243 velocities,
    // 244 colours, 245 scales, 246 rotations, 248 motion properties, 250 user
    // data) when a value the build reads is not a finite number or is larger
    // than 1e10 in size, and when a particle's whole reach, with its scale, is
    // larger than the coordinate limit or 64 tiles. A radius and falloff of
    // that size alone are the resolution's (301: its cells too fine for the
    // radii). A streak that passes that size is blamed on the velocity when
    // the velocity alone does, else on the velocity scale (284). Arrays the
    // build does not read (velocities without motions or streaks, colours
    // without pzColors) are not looked at.
    //
    // The coordinate limit: a cell must span at least 4 float steps wherever
    // a particle's field reaches (its largest coordinate plus the largest
    // reach and the blur's cells), that is below 2^(24 + ilogb(cell / 4)):
    // 2^22 at resolution 1, 2^20 at resolution 3, 2^19 at resolution 7.
    // Beyond it the lattice points, and the finished surface's corners,
    // round onto one another and the check fails with 275, for any finite
    // position; 236 is for positions that are not numbers.
    bool CheckAndFix(bool useCallbacks, int* warnings, int* warningCount, int* errors, int* errorCount);
    // Replaces out by the particle surface; 0 or an error code (out empty
    // then). A failed build (other than by a cancel, 2) ends with its code's
    // line on errorFn, as the check writes it, 234 included: also for
    // settings edited since the check past the bounds it applies. A field
    // whose reach a motion streak with its last step stretches over more
    // than 2^22 tiles is refused with 303.
    int BuildGeometry(KSVGeometry& out);

    // Octree callbacks: element i of a KSVVector3f array.
    static void dnGetElementData_Position(const void* elements, int index, const void* user, KSVVector3f& out);
    static void pcaGetElementData_Position(const void* elements, int index, const void* user, KSVVector3f& out);
    static void lfGetElementData_Position(const void* elements, int index, const void* user, KSVVector3f& out);
    static void pzGetElementData_Position(const void* elements, int index, const void* user, KSVVector3f& out);
    // The reach of particle index for the tile octree; user is the polygonizer.
    static void pzGetElementData_Radius(const void* elements, int index, const void* user, float& out);
};
