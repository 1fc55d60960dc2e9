#pragma once
// The polygon mesh of the library. Static data (positions, optional motions and
// user chunks, polygons as corner counts plus one concatenated corner index list,
// optional per-corner normals, UVWs and colours) plus a cache of derived data
// computed on demand by the _DynGet getters and dropped by _DynClear.
//
// Host plug-ins read the arrays directly, so every field is public.
// Vocabulary: a polygon corner is a "node"; node k is polyVInd[k].
#include <cstdint>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVDataTypes.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/interp/KSVInterpolation.h"

class KSVCurve;
class KSVGrid;
class KSVOctree;
class KSVNearestGrid;
class KSVOctreeNearest;
struct KSVParticle;
namespace ksvdyn {
struct EdgeCensus;
}
namespace ksvtransfer {
class Transfer;
}
namespace ksvweld {
struct CubeLattice;
struct CornerKeys;
struct SeamKey;
}
struct KSVRay;
struct KSVTransformation;

class KSVGeometry
{
public:
    enum m_enum_dynReset : int
    {
        resetNumVertUsed = 0x1,
        resetNumPolyIllegal = 0x2,
        resetNumPolyByCorners = 0x4,
        resetOctree = 0x8,
        resetEdges = 0x10,
        resetEdgeAdjPoly = 0x20,
        resetVertAdjVert = 0x40,
        resetVertAdjPoly = 0x80,
        resetVertAvrgDist = 0x100,
        resetBorderLoops = 0x200,
        resetIslands = 0x400,
        resetIslandCenters = 0x800,
        resetIslandAreas = 0x1000,
        resetIslandOctrees = 0x2000,
        resetPolyNodeFlags = 0x10000,
        resetPolyVIndOffset = 0x20000,
        resetPolyEInd = 0x40000,
        resetPolyFlags = 0x80000,
        resetPolyAreas = 0x100000,
        resetPolyCenters = 0x200000,
        resetPolyNrm = 0x400000,
        resetVertNrm = 0x1000000,
        resetVertUvw = 0x2000000,
        resetVertCol = 0x4000000,
        resetAll = -1
    };

    enum m_enum_fileFormats : int
    {
        fileFormatByExtension = -1,
        fileFormatKDX2 = 0,
        fileFormatKDX2Binary = 1,
        fileFormatKDX2Ascii = 2,
        fileFormatWavefront = 3,
        fileFormatRealflow = 4,
        fileFormatKSV = 5
    };

    // One edge: two vertex indices.
    struct m_struct_edge
    {
        int v0, v1;
    };

    // ---- static data, in this order ----
    KSVMemory memory;
    int numVert;
    KSVVector3f* vertPos;
    KSVVector3f* vertMot;
    KSVColor4f* vertUsrCol;
    KSVVector3f* vertUsrVec[2];
    float* vertUsrFlt[4];
    int numPoly;
    unsigned char* polyNumNodes;  // corners per polygon, at most 255
    int* polyVInd;                // corner indices, polygon after polygon
    KSVVector3f* nodeNrm;
    KSVVector3f* nodeUvw;
    KSVColor4f* nodeCol;

    // ---- derived-data cache (counters -1 = unknown, arrays null = not computed) ----
    int dynNumVertUsedCount;
    int dynNumVertUnusedCount;
    int dynNumPolyIllegalCount;
    int dynNumPolyTrisCount;
    int dynNumPolyQuadsCount;
    int dynNumPolyFivePlusCount;
    int dynNumPolyTwoMinusCount;
    KSVOctree* dynVertOctree;
    KSVOctreeNearest* dynVertNearest;  // compact copy of dynVertOctree for closest-vertex queries
    int dynNumEdges;
    m_struct_edge* dynEdgeList;
    // Per-vertex and per-edge counts are 32-bit: a pole or fan vertex can have
    // far more than 255 neighbours.
    int* dynVertAdjEdgeNum;
    int* dynVertAdjEdgeStorage;
    int** dynVertAdjEdgeArr;
    int* dynEdgeAdjPolyNum;
    int* dynEdgeAdjPolyStorage;
    int** dynEdgeAdjPolyArr;
    int* dynVertAdjVertNum;
    int* dynVertAdjVertStorage;
    int** dynVertAdjVertArr;
    int* dynVertAdjPolyNum;
    int* dynVertAdjPolyStorage;
    int** dynVertAdjPolyArr;
    float* dynVertAvrgDistToAdjVert;
    int dynNumVertBL;
    int* dynVertBLIntIdx;   // loop ends
    int* dynVertBLVertIdx;  // border vertices, loop after loop
    int dynNumVertI;
    int* dynVertIID;
    int* dynVertINum;
    int* dynVertIStorage;
    int** dynVertIArr;
    KSVVector3f* dynVertICtr;
    float* dynVertIArea;
    KSVOctree* dynVertIOctree;  // array of dynNumVertI octrees (new[])
    unsigned char* dynPolyNodeFlags;  // 4 bytes per node
    int* dynPolyVIndOffset;
    int* dynPolyEInd;
    unsigned char* dynPolyFlags;
    float* dynPolyAreas;
    KSVVector3f* dynPolyCenters;
    KSVVector3f* dynPolyNrm;
    KSVVector3f* dynVertNrm;
    KSVVector3f* dynVertUvw;
    KSVColor4f* dynVertCol;

    ksv_enum_threading threading;
    char path[2048];

    // ---- construction and lifetime ----
    KSVGeometry();
    ~KSVGeometry();
    KSVGeometry(const KSVGeometry&) = delete;
    KSVGeometry& operator=(const KSVGeometry&) = delete;

    void Clear();

    // ---- load / save dispatch ----
    int Set(const char* path, unsigned char loadNormals, unsigned char loadMotions, unsigned char loadColors,
            unsigned char loadUVWs, unsigned char* userColorSel, unsigned char* userVectorSel,
            unsigned char* userFloatSel, const char* groupFilter, unsigned char groupInvert);
    static int GetFileFormat(const char* path);
    int Save(const char* path, unsigned char useExtension, unsigned char saveIfEmpty, m_enum_fileFormats format,
             unsigned char saveNormals, unsigned char saveMotions, unsigned char saveColors, unsigned char saveUVWs,
             unsigned char* userColorSel, unsigned char* userVectorSel, unsigned char* userFloatSel);

    void ScaleMotions(float factor);
    int GetBoundingBox(KSVVector3f& min, KSVVector3f& max, bool withMotions) const;
    KSVColor4f* GetPointerAtPolygonNodeColors();
    KSVVector3f* GetPointerAtPolygonNodeUVWs(bool fromPositions);
    int SetIllegalPolygonNodeNormalsFromPolygonNormal();
    int RegeneratePolygonNodeNormalsFromVertexNormals();
    int RegeneratePolygonNodeNormalsFromPolygonNormals();

    // ---- derived-data cache ----
    int _DynGetNumVertUsed();
    int _DynGetNumVertUnused();
    int _DynGetNumPolyIllegal();
    int _DynGetNumPolyTris();
    int _DynGetNumPolyQuads();
    int _DynGetNumPolyFivePlus();
    int _DynGetNumPolyTwoMinus();
    KSVOctree* _DynGetOctree();
    int _DynGetNumEdges();
    m_struct_edge* _DynGetEdges();
    int* _DynGetVertAdjEdgeNum();
    int** _DynGetVertAdjEdgeArr();
    int* _DynGetEdgeAdjPolyNum();
    int** _DynGetEdgeAdjPolyArr();
    int* _DynGetVertAdjVertNum();
    int** _DynGetVertAdjVertArr();
    int* _DynGetVertAdjPolyNum();
    int** _DynGetVertAdjPolyArr();
    float* _DynGetVertAvrgDistToAdjVert();
    int _DynGetNumVertBL();
    int* _DynGetVertBLIntIdx();
    int* _DynGetVertBLVertIdx();
    int _DynGetNumVertI();
    int* _DynGetVertIID(int** vertexCounts, int*** vertexLists);
    KSVVector3f* _DynGetVertICtr();
    float* _DynGetVertIArea();
    KSVOctree* _DynGetVertIOctree();
    unsigned char* _DynGetPolyNodeFlags();
    int* _DynGetPolyVIndOffset();
    int* _DynGetPolyEInd();
    unsigned char* _DynGetPolyFlags();
    float* _DynGetPolyAreas();
    KSVVector3f* _DynGetPolyCenters();
    KSVVector3f* _DynGetPolyNrm();
    KSVVector3f* _DynGetVertNrm();
    KSVVector3f* _DynGetVertUvw();
    KSVColor4f* _DynGetVertCol();

    void _DynClear(int mask);
    bool _DynRecalculate(int mask);

    static void _DynHelper_GetElementPosForOctree(const void* elements, int index, const void* user, KSVVector3f& out);
    static void _DynHelper_GetElementPosForVertIOctree(const void* elements, int index, const void* user,
                                                       KSVVector3f& out);

    // Node count: sum of the corner counts (64-bit so a corrupt mesh cannot wrap it).
    int64_t GetNumNodes() const;

    // ==== Declarations of the other Parts follow, one block per subject. ====
    // Each block is kept by whoever owns the matching source file.

    // ---- mesh file formats: readers and writers picked by Set / Save ----
    int KSV_Load(const char* path, unsigned char loadNormals, unsigned char loadMotions, unsigned char loadColors,
                 unsigned char loadUVWs, unsigned char* userColorSel, unsigned char* userVectorSel,
                 unsigned char* userFloatSel);
    int KSV_Save(const char* path, unsigned char normalsMode, unsigned char saveMotions, unsigned char colorsMode,
                 unsigned char uvwsMode, unsigned char* userColorSel, unsigned char* userVectorSel,
                 unsigned char* userFloatSel);
    int KDX2_Load(const char* path, unsigned char loadNormals, unsigned char loadMotions, unsigned char loadColors);
    int KDX2_Save(const char* path, unsigned char binary, unsigned char saveNormals, unsigned char saveMotions,
                  unsigned char saveColors);
    int WAVEFRONT_Load(const char* path, unsigned char loadNormals, unsigned char loadUVWs, const char* groupNames,
                       unsigned char invert);
    int WAVEFRONT_Save(const char* path, unsigned char normalsMode, unsigned char uvwsMode);
    int REALFLOW_Load(const char* path, unsigned char loadMotions, unsigned char loadUVWs);
    int REALFLOW_Save(const char* path, unsigned char saveMotions, unsigned char saveUVWs);

    // ---- cleaning, removal and sorting ----
    int Modify_Clean(bool removeUnused, bool removeIllegal, bool removeDegenerate);
    int Modify_RemovePolygons(const int* ids, int count, bool invert);
    int Modify_RemoveUnusedVertices();
    int Modify_RemovePolygonsRegion(KSVVector3f a, KSVVector3f b, bool removeTouching);
    int Modify_SortVertices();
    int Modify_SortPolygons();
    // qsort comparators of the two sort records: -1, 0 or 1.
    static int compare_SortVertices(const void* a, const void* b);
    static int compare_SortPolygons(const void* a, const void* b);

    // ---- component swapping ----
    enum m_enum_data : int
    {
        dataVertPos = 0,
        dataVertMot = 1,
        dataNodeNrm = 2,
        dataNodeUvw = 3,
        dataNodeCol = 4
    };
    // 0..3 pick a component; any other value keeps the component where it is.
    enum m_enum_components : int
    {
        component0 = 0,
        component1 = 1,
        component2 = 2,
        component3 = 3,
        componentKeep = -1
    };
    int Modify_SwapComponents(m_enum_data dataKind, m_enum_components c0, m_enum_components c1,
                              m_enum_components c2, m_enum_components c3);

    // ---- building from arrays, copies and merges ----
    int Set(const void* posData, int posCount, ksv_enum_dataTypeFormats posType,
            const void* polyFirst, const void* polySecond, int polyCount, ksv_enum_dataTypeFormats polyForm,
            const void* nodeNrmData, const int* nodeNrmLookup, int nodeNrmCount, ksv_enum_dataTypeFormats nodeNrmType,
            const void* vertNrmData, int vertNrmCount, ksv_enum_dataTypeFormats vertNrmType,
            const void* nodeUvwData, const int* nodeUvwLookup, int nodeUvwCount, ksv_enum_dataTypeFormats nodeUvwType,
            const void* vertUvwData, int vertUvwCount, ksv_enum_dataTypeFormats vertUvwType,
            const void* nodeColData, const int* nodeColLookup, int nodeColCount, ksv_enum_dataTypeFormats nodeColType,
            const void* vertColData, int vertColCount, ksv_enum_dataTypeFormats vertColType,
            const void* motData, int motCount, ksv_enum_dataTypeFormats motType,
            const void** usrColData, int usrColArrayLen, int usrColCount, ksv_enum_dataTypeFormats usrColType,
            const void** usrVecData, int usrVecArrayLen, int usrVecCount, ksv_enum_dataTypeFormats usrVecType,
            const void** usrFltData, int usrFltArrayLen, int usrFltCount, ksv_enum_dataTypeFormats usrFltType);
    int Set(const KSVGeometry& source, const KSVVector3f* offset, bool geometryOnly);
    int Merge(const KSVGeometry* meshes, int count, bool polygonMeshesOnly);
    // The same, with `alongside(user)` run once while the parts are copied:
    // on one thread of the copying team, or before the copies when there is
    // none. It runs only when the merge gets as far as copying, and must
    // neither change the parts nor touch this mesh.
    int Merge(const KSVGeometry* meshes, int count, bool polygonMeshesOnly, void (*alongside)(void*), void* user);
    int Merge(const KSVGeometry& source, const KSVVector3f* offset, float scale, bool polygonMeshesOnly);

    // ---- .kdx2 mesh cache files ----
    static const char kdx2_head[];  // "Kordax2-File-Format"
    static const char kdx2_tail[];  // ">> END OF FILE <<", written without its terminating zero

    // ---- derived-data cache: group computations (one per group bit) ----
private:
    // Set's work: welded in positions and normals themselves when `inPlace`.
    int SetLists(const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount, const KSVGrid* grid,
                 float weldDistance, bool inPlace, const ksvweld::CubeLattice* lattice, ksvweld::CornerKeys* keys);
    void _DynZeroFill();
    bool _DynIsComputed(int bit) const;
    void _DynCompute(int bit);  // a getter's recalculation: a failed group is cleared
    bool _DynNeed(int bit);     // a needed group, computed when absent
    bool _DynVertOctreeBuilt() const;
    void _DynFreeVertOctree();
    void _DynFreeVertIOctrees();
    int _DynNumPolyUsable() const;
    bool _DynCalcVertUsage();
    bool _DynCalcPolyIllegal();
    bool _DynCalcPolyCounts();
    bool _DynCalcOctree();
    bool _DynCalcVertAdjVert();
    bool _DynBuildVertAdjVert(ksvdyn::EdgeCensus* census);
    bool _DynTakeEdgeCensus(ksvdyn::EdgeCensus& census);
    bool _DynCalcVertAdjPoly();
    bool _DynCalcEdges();
    bool _DynCalcPolyEInd();
    bool _DynCalcEdgeAdjPoly();
    bool _DynCalcPolyVIndOffset();
    bool _DynCalcVertAvrgDist();
    bool _DynCalcBorderLoops();
    bool _DynCalcIslands();
    bool _DynCalcIslandCenters();
    bool _DynCalcIslandAreas();
    bool _DynCalcIslandOctrees();
    bool _DynCalcPolyNodeFlags();
    bool _DynCalcPolyFlags();
    bool _DynCalcPolyNrm();
    bool _DynCalcPolyAreas();
    bool _DynCalcPolyCenters();
    bool _DynCalcVertNrm();
    bool _DynCalcVertUvw();
    bool _DynCalcVertCol();
    int _MergeBorderVertices(const unsigned char* border, int depth, float distance, int maxNeighbours,
                             bool otherIslandsOnly, bool tipsFirst, const KSVOctree* borderTree,
                             const ksvweld::SeamKey* keys = nullptr);
    // The closest-value query's preparation; without vertexTree the vertex
    // octree is left unmade when its compact copy can be had alone (see
    // _DynVertNearestAlone), and the polygon normals, which the query does
    // not read, are not made. Without searchCopy either (a caller with a
    // search of its own) neither the octree nor its copy is made.
    bool _ClosestValuePrepare(bool islands, bool motions, bool uvws, bool colors, bool nodeNormals, bool nodeUVWs,
                              bool nodeColors, bool* userColorSel, bool* userVectorSel, bool* userFloatSel,
                              char* message, bool vertexTree, bool searchCopy = true);
    // The compact closest-vertex copy made from the positions alone, the
    // octree's root cube taken from a tree over the few vertices that span its
    // bounding box; false when it cannot be had so. With fansBeside the
    // polygons adjacent to each vertex, the polygons' first nodes and the
    // vertex normals are made too (beside the copy on a team).
    bool _DynVertNearestAlone(bool fansBeside = false);
    // The closest-value query; false (slots undefined) when the closest
    // vertex is a tie that only the vertex octree, not made, can settle.
    // A vertex given (>= 0) is taken as the closest, at squared distance vertexD2.
    // `hint` is a vertex the search starts from (the answer does not depend on it).
    bool _ClosestValue(const KSVVector3f& position, int island, KSVVector3f* outPos, KSVVector3f* outNrm,
                       KSVVector3f* outMot, KSVVector3f* outUvw, KSVColor4f* outCol, KSVVector3f* outNodeNrm,
                       KSVVector3f* outNodeUvw, KSVColor4f* outNodeCol, KSVColor4f** outUsrCol,
                       KSVVector3f** outUsrVec, float** outUsrFlt, int vertex = -1, float vertexD2 = 0.0f,
                       int hint = -1) const;
    // The closest vertices to `count` positions as the vertex octree answers,
    // for queries its compact copy alone left unsettled, found with an octree
    // over the vertices near them only; vertex[k] -1 where that cannot settle
    // one. False when memory ran out. With tieD2 (each query's tie distance,
    // found otherwise) the compact copy is not needed; `grid` (over the
    // vertices) then finds the vertices near the queries.
    bool _DynSettleClosestVertices(const KSVVector3f* positions, int count, int* vertex, float* d2,
                                   const float* tieD2 = nullptr, const KSVNearestGrid* grid = nullptr) const;
public:
    // The vertex adjacency built afresh with an edge census taken along, for
    // the operations' own roads outside the class (internal).
    bool _DynTakeEdgeCensusFor(ksvdyn::EdgeCensus& census) { return _DynTakeEdgeCensus(census); }

    // ---- triangulation ----
    int Modify_Triangulate(const int* polygons, int count, bool invertSelection);
    int Modify_TriangulateFivePlus();
    int Modify_TriangulateConcave();

    // ---- repair, inversion, interior removal and quadrangulation ----
    int Modify_CheckAndFixNonManifoldEdges(bool nonManifold, bool doubleEdges);
    int Modify_CloseHoles(float maxExtent, unsigned char maxCorners);
    void Modify_InvertVertexIndicesOrderOfPolygons(bool negateNormals);
    int Modify_RemoveInteriors(bool areaTest);
    int Modify_Quadrangulate(float maxNormalAngle, float maxCornerDeviation);

    // ---- smoothing and blurring of per-vertex data ----
    int SmoothPerVertexData(float amount, const float* weights, int iterations, void* data, int count,
                            ksv_enum_dataTypeFormats type);
    int Modify_Smooth(float strength, int iterations);
    int Modify_BlurMotions(float strength, int iterations);
    int Modify_BlurColors(float strength, int iterations);
    int Modify_BlurUVWs(float strength, int iterations);
    int Modify_BlurNormals(float strength, int iterations);
    int Modify_SmoothFacingSurface(float amount, float exponent, int iterations, const KSVVector3f& direction);
    int Modify_Smooth(double passes, float factorHigh, float factorMid, float factorLow, float angleHigh,
                      float angleMid, float angleLow, int measurePasses);

    // ---- push and extrusion along the vertex normals ----
    int Modify_Push(float distance, unsigned char relative, int smoothIterations);
    int Modify_Extrude(float offsetA, float offsetB, unsigned char relative, int smoothIterations, int factorA,
                       int factorB);

    // ---- disconnecting polygons ----
    int Modify_DisconnectPolygons(bool extrude, unsigned char normalSource, float thickness, float topScale,
                                  float bottomScale, unsigned char mode);

    // ---- spatial queries: closest value and ray intersection ----
    // The _prepare calls compute every derived array the query reads; the
    // queries then only read, so any number of threads may run them at once.
    bool GetClosestValueFromPosition_prepare(bool islands, bool motions, bool uvws, bool colors, bool nodeNormals,
                                             bool nodeUVWs, bool nodeColors, bool* userColorSel, bool* userVectorSel,
                                             bool* userFloatSel, char* message);
    // `hint` names a vertex likely close to the position (any value will do:
    // it only shortens the search, the answer is the same).
    void GetClosestValueFromPosition(const KSVVector3f& position, int island, KSVVector3f* outPos,
                                     KSVVector3f* outNrm, KSVVector3f* outMot, KSVVector3f* outUvw,
                                     KSVColor4f* outCol, KSVVector3f* outNodeNrm, KSVVector3f* outNodeUvw,
                                     KSVColor4f* outNodeCol, KSVColor4f** outUsrCol, KSVVector3f** outUsrVec,
                                     float** outUsrFlt, int hint = -1) const;
    bool GetIntersectionWithRay_prepare(bool motions, bool uvws, bool colors, bool nodeNormals, bool nodeUVWs,
                                        bool nodeColors, bool* userColorSel, bool* userVectorSel, bool* userFloatSel);
    float GetIntersectionWithRay(const KSVRay& ray, const KSVTransformation& transformation, float tMin, float tMax,
                                 int& polygon, KSVVector3f* outPos, KSVVector3f* outNrm, KSVVector3f* outMot,
                                 KSVVector3f* outUvw, KSVColor4f* outCol, KSVVector3f* outNodeNrm,
                                 KSVVector3f* outNodeUvw, KSVColor4f* outNodeCol, KSVColor4f** outUsrCol,
                                 KSVVector3f** outUsrVec, float** outUsrFlt) const;

    // ---- attribute transfer and node UVWs ----
    enum m_enum_viTransferModes : int
    {
        viTransferGlobal = 0,           // closest point of the whole source
        viTransferIslandsIfEqual = 1,   // island to island when the counts agree
        viTransferIslands = 2,          // island to island; counts must agree
        viTransferIslandsAndVerts = 3   // as 2, and the vertex counts must agree
    };
    int TransferData(KSVGeometry& source, m_enum_viTransferModes mode, bool motions, bool normals, bool uvws,
                     bool colors, bool* userColorSel, bool* userVectorSel, bool* userFloatSel, bool unused);
    friend class ksvtransfer::Transfer;  // TransferData's steps (internal)
    int SetPolygonNodeUVWs(const KSVVector3f* uvws, int uvwCount, const KSVMatrix4f* uvwMatrix);

    // ---- merging border vertices ----
    int Modify_MergeBorderVertices(int depth, float distance, int maxNeighbours, bool otherIslandsOnly,
                                   bool tipsFirst);
    // The same (no island test, no tips first) with the border vertices given:
    // border[v] nonzero for a vertex on an edge of exactly one polygon, as
    // GetBorderVertexMarks finds them; a mesh merged from parts can take its
    // parts' marks one after another instead of a census of all its edges.
    int Modify_MergeBorderVertices(const unsigned char* border, int depth, float distance, int maxNeighbours);
    // The same with the border's tree built ahead by BuildBorderTree (same
    // depth, this mesh's threading mode) over the positions of the marked
    // vertices in vertex order: the weld then builds none. A tree that does
    // not hold those positions is passed over. `keys` (optional): one per
    // marked vertex in vertex order, their lattice keys where the mesh is a
    // surfacing's tiles: two keyed vertices merge exactly when their keys are
    // equal, at any distance; the distance still decides for the others.
    int Modify_MergeBorderVertices(const unsigned char* border, int depth, float distance, int maxNeighbours,
                                   const KSVOctree* borderTree, const ksvweld::SeamKey* keys = nullptr);
    // The tree the weld searches, over `count` border vertex positions.
    static int BuildBorderTree(KSVOctree& tree, const KSVVector3f* positions, int count, int depth,
                               ksv_enum_threading threading);
    // Whether the border's tree over `count` positions is built on the team
    // in this mode (by BuildBorderTree and by the weld alike).
    static bool BorderTreeOnTeam(ksv_enum_threading threading, int64_t count);
    // marks[v] (numVert entries) 1 for a vertex on an edge of exactly one
    // polygon, else 0. The edges stay cached.
    int GetBorderVertexMarks(unsigned char* marks);
    static void Helper_MBVGetElementPosForOctree(const void* records, int index, const void* positions,
                                                 KSVVector3f& out);

    // ---- normals by principal components, and polishing ----
    int Modify_CreateNormalsViaPCA(int passes, float strength, double radius, double power, int minNeighbours,
                                   int maxNeighbours, float flatness, float fullConfidence, int smoothIterations,
                                   bool writeColors, char* message);
    int Modify_PolishNormals(float strength, float angle, float transition, int smoothIterations, bool writeColors);

    struct pcaNrm_record
    {
        int vertex;
        float offset[3];  // from the centre; later in the local frame
        float distance;   // squared while gathering, then the distance
        double weight;
    };
    // One per thread of the per-vertex region, reused for all its vertices.
    struct pcaNrm_neighbors
    {
        int centre;
        KSVVector3f centrePos;
        float radiusSq;
        pcaNrm_record* records;
        int numRecords;
        int capacity;
        unsigned char* visited;  // per vertex of the mesh
        int* visitedList;        // the vertices flagged, to reset them
        int numVisited;
        const int** stackNext;   // depth-first walk: next adjacency slot and end of
        const int** stackEnd;    // each vertex the walk returns to
        KSVMatrix3f frame;       // weighted covariance, then the local frame
        KSVMatrix4f frame4;
        KSVVector3f eigenVectors[3];
        float eigenValues[3];
    };
    // Records u and every vertex reachable from it through edges inside the
    // ball, depth first, until the capacity is reached.
    void pcaNrm_findAndFillNeighbors_recursive(pcaNrm_neighbors& state, int u) const;

    // ---- welded meshes from triangle lists ----
    // Three positions (and optionally normals) per triangle. With an 8-bit grid
    // whose cells count the triangles each cell emitted (list in cell order),
    // corners closer than weldDistance within a cell and its 26 neighbours are
    // merged and collapsed triangles dropped; the averaged normals become node
    // normals and the derived vertex normals. Without a grid, a negative or NaN
    // distance or at most one triangle, every corner stays a vertex.
    int Set(const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount, const KSVGrid* grid,
            float weldDistance);
    // The same, free to weld in the lists themselves (no copies of them):
    // their contents are unspecified afterwards; they stay the caller's.
    // `lattice`: where the grid's cubes lie when the lists are their
    // marching-cubes surfacing (the weld then goes by cube edges). `keys`:
    // the corners' lattice keys, when the lists are a surfacing that came
    // with them: the weld then joins exactly the corners of one key, at any
    // distance (a weld distance below 0 still turns welding off); keys->used
    // tells whether it did, and then keys->vertex holds each vertex's key.
    int SetInPlace(KSVVector3f* positions, KSVVector3f* normals, int triangleCount, const KSVGrid* grid,
                   float weldDistance, const ksvweld::CubeLattice* lattice = nullptr,
                   ksvweld::CornerKeys* keys = nullptr);
    // The mesh of a float grid's surfacing: field.Polygonize(minIndex, ...,
    // tetrahedral) with isoValue gave the positions (and normals, or null) of
    // triangleCount triangles and the count grid `counts`. The corners are
    // welded by their places on the grid's lattice, not by distance: the
    // copies of each surface vertex become one vertex at their mean, normals
    // averaged as Set does, and vertices of different cube edges stay apart
    // however close they lie, also where a sample's value lies on iso and
    // several of them share its place. A surfacing that is closed thus gives
    // a closed mesh, manifold in its edges and vertices (with zero-area
    // triangles where vertices share a place). The lists stay the caller's
    // and unchanged. Codes: kBitDepthMismatch for a grid that is not float;
    // kIllegalParameter when the lists cannot be that surfacing (counts that
    // disagree with the field's values, a grid wider than the keys hold: 2^20
    // cells an axis) or a position or normal is not finite; kMemory when the
    // corner keys (24 bytes a triangle, held beside the mesh until it is
    // replaced) pass the limit of the mesh's memory record. Everything is
    // checked before the mesh is touched: a refusal leaves it as it was (only
    // a failure for memory while welding leaves it empty).
    int SetSurfacing(const KSVGrid& field, const KSVVector3i* minIndex, float isoValue, bool tetrahedral,
                     const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount,
                     const KSVGrid& counts);

    // ---- shortest paths over the vertex adjacency ----
    // Computes what FindPath reads from the cache (island ids when asked, then
    // the vertex adjacency); true when all of it is there.
    bool FindPath_prepare(bool islands);
    // Dijkstra over the cached vertex adjacency, edges weighted by length.
    // path: null (an array of exactly count ints is allocated and charged to
    // memory) or the caller's buffer; count: on entry the most vertices the
    // path may have (<= 0: the vertex count), on return the path's length.
    // mask: null or one byte per vertex, 0 = not usable. The three scratch
    // records (null = per-call buffers) hold distances, predecessors and open
    // flags. True when a path was found; otherwise error holds the code.
    bool FindPath(int from, int to, int*& path, int& count, int mode, const char* mask, int& error, KSVMemory& memory,
                  KSVMemory::__TemporaryMemoryStruct* distances, KSVMemory::__TemporaryMemoryStruct* predecessors,
                  KSVMemory::__TemporaryMemoryStruct* openFlags) const;

    // ---- extruding isolated polygons ----
    // Turns every polygon that shares no vertex with another into a closed
    // prism along the vertex normals, straight or with quarter-circle rounded
    // bottom and top edges of `segments` (0..1024) subdivisions.
    int Modify_ExtrudeIsolatedPolygons(float depth, int depthSelector, unsigned char rounded, float bevel,
                                       int bevelAbsolute, int bevelSelector, int segments,
                                       unsigned char relativeDepth);

    // ---- roads from curves ----
    // The road settings a curve carries in its userWords (40 bytes); read and
    // written through GetRoadSettings / SetRoadSettings.
    struct m_struct_roadSettings
    {
        uint16_t laneCount;        // 0 is built (and written back) as 1
        int8_t laneChange;         // +1 a lane is added along the curve, -1 one ends, 0 none
        uint8_t laneChangeSide;
        uint8_t laneChangeAlign;   // which edge stays put while the width changes
        uint8_t unused[3];
        uint16_t laneChangeIndex;
        uint16_t reverseLaneCount; // lanes from the left edge that run against the curve
        int32_t startRoadVertex;   // written with junctions: first road vertex of the first row
        int32_t endRoadVertex;     // ... and of the last row
        uint8_t startWalkLeft, startWalkRight, endWalkLeft, endWalkRight;  // written: sidewalk built there
        float startJunctionAngle, endJunctionAngle;                        // written: angle around the junction
        float startTrimScale, endTrimScale;  // factor on the cut-back distance at a junction
    };
    static m_struct_roadSettings GetRoadSettings(const KSVCurve& curve);
    static void SetRoadSettings(KSVCurve& curve, const m_struct_roadSettings& settings);

    // Replaces the mesh by the roads along the curves (their centre lines),
    // with sidewalks from the user data "swL" / "swR" and, with junctions,
    // the ends that carry a snap distance ("snpD") joined into junctions and
    // connections. Writes the normalised settings, the road vertices and the
    // junction angles back into the curves, and cuts roads back from crowded
    // junctions, although the curves are passed as constant.
    int CreateRoadsFromCurves(const KSVCurve* curves, int count, bool withData, bool keepDirections,
                              bool withJunctions, int octreeDepth);
    static void Helper_CRFCGetElementPosForOctree(const void* elements, int index, const void* user,
                                                  KSVVector3f& out);

    // ---- tubes and ribbons along curves ----
    // Replaces the mesh by a tube (ribbon > 0: a flat ribbon) around every
    // curve that has at least two points and is neither masked out nor, with
    // skipThin and thinRadius >= 0, at most thinRadius thick. Rings sit at the
    // control points plus lengthDensity rings per unit length between them
    // (negative: that many extra rings per segment); a ring has
    // sidesDensity sides per unit of cross-section (negative: a fixed count),
    // bounded by minSides..maxSides and 255. Motions, corner colours and
    // profile scales come from the curves' user data "M", "C" and "PS".
    int SetGeometryFromCurves(const KSVCurve* curves, int curveCount, int ribbon, unsigned char createNormals,
                              unsigned char createMotions, unsigned char createColors,
                              unsigned char useProfileScale, unsigned char createUVWs, unsigned char absoluteAlong,
                              float alongScale, float aroundScale, float alongOffset, float aroundOffset,
                              unsigned char capStart, unsigned char capEnd, KSVInterpolation::m_enum_type kernel,
                              float lengthDensity, const float* lengthDensityFactors, float sidesDensity,
                              const float* sidesDensityFactors, int minSides, int maxSides, const char* curveMask,
                              unsigned char skipThin, float thinRadius);

    // ---- box and points on the surface ----
    // Replaces the mesh by the box spanned by two corners: vertex i takes x,
    // y, z from `second` where bits 0, 1, 2 of i are set; six quads facing
    // out when `first` is the minimum.
    int CreateBox(const KSVVector3f& first, const KSVVector3f& second);
    // density points per unit area over the triangles, in a fixed row
    // pattern (a mesh of other polygons: over its triangulated copy), with
    // unit normals interpolated from the vertex normals when `normals` is
    // given. The arrays are charged to `memory` and owned by the caller.
    int GeneratePositionsFromSurface(float density, KSVVector3f*& positions, KSVVector3f** normals, int& count,
                                     KSVMemory& memory);
    int GeneratePositionsFromSurface(float density, KSVVector3f*& positions, int& count, KSVMemory& memory);

    // ---- meshes from particles ----
    // Replaces the mesh by one shape per particle (in array order, each
    // placed by its record's matrix): discs, quads, spheres, boxes, cylinders,
    // cones or copies of an instance mesh. Round shapes get
    // pi * resolution * largest scale circle points (negative resolution: a
    // fixed count), bounded by minResolution..maxResolution within 5..255.
    // Particles whose selection byte is 0, or (useMinSize, minSize >= 0) with
    // a scale component not above minSize, are left out.
    int SetGeometryFromParticles(const KSVParticle* particles, int count, unsigned char withNormals,
                                 unsigned char withMotions, unsigned char withColors, unsigned char withUVWs,
                                 float resolution, const float* resolutionScales, int minResolution,
                                 int maxResolution, const char* selection, unsigned char useMinSize, float minSize);

    // ---- grid values onto the mesh ----
    // Trilinear samples (hold border) of float grids of one layout at the
    // vertex positions, divided by the weight grid's sample where that is
    // above 0, into the user chunk, the motions or (through the cached
    // vertex colours) the corner colours; each target is allocated when
    // absent. A mesh in threading mode 1 samples on the default team.
    int SetVertexUserFloatsFromGrids(int chunk, KSVGrid& values, KSVGrid* weight);
    int SetVertexUserVectorsFromGrids(int chunk, KSVGrid& x, KSVGrid& y, KSVGrid& z, KSVGrid* weight);
    int SetVertexUserColorsFromGrids(int chunk, KSVGrid& r, KSVGrid& g, KSVGrid& b, KSVGrid& a, KSVGrid* weight);
    int SetVertexMotionsFromGrids(KSVGrid& x, KSVGrid& y, KSVGrid& z, KSVGrid* weight);
    int SetPolygonNodeColorsFromGrids(KSVGrid& r, KSVGrid& g, KSVGrid& b, KSVGrid& a, KSVGrid* weight);
    // Corner normals (and the cached vertex normals) down the grid's
    // gradient, from central differences step * cellSize apart with the
    // kernel; where the gradient vanishes the mesh's own normal with the
    // fallback, else (0, 0, 0).
    int SetPolygonNodeNormalsFromGrid(KSVGrid& grid, float step, KSVInterpolation::m_enum_type kernel,
                                      bool meshNormalFallback);
};
