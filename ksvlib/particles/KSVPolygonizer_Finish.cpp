// The finishing chain on the merged mesh: clean, edge repair, hole closing,
// triangulation, smoothing with the attributes carried over (the pieces
// without area kept for that removed after it), quadrangulation, interior
// removal, PCA normals.
#include <cmath>
#include <cstdio>

#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/meshops/KSVGeometry_Quadrangulate_Internal.h"
#include "ksvlib/meshops/KSVHoleCaps.h"
#include "ksvlib/meshops/KSVKeepArea.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

// The output mesh runs the chain in the build's mode when that is the team,
// and gets its own mode back afterwards.
class ChainThreading
{
public:
    ChainThreading(KSVGeometry& g, int buildMode) : m_g(g), m_kept(g.threading)
    {
        if (buildMode == ksv_threadingMulti) g.threading = ksv_threadingMulti;
    }
    ~ChainThreading() { m_g.threading = m_kept; }
    ChainThreading(const ChainThreading&) = delete;
    ChainThreading& operator=(const ChainThreading&) = delete;

private:
    KSVGeometry& m_g;
    ksv_enum_threading m_kept;
};

bool HasUserChunks(const KSVGeometry& g)
{
    return g.vertUsrCol || g.vertUsrVec[0] || g.vertUsrVec[1] || g.vertUsrFlt[0] || g.vertUsrFlt[1] ||
           g.vertUsrFlt[2] || g.vertUsrFlt[3];
}

}  // namespace

// What the edge repair and the hole closing hand the triangulation: the
// first of the caps the hole closing appended (the polygon count when it
// closed none).
struct Repaired
{
    int code;
    int firstCap;
};

// The mesh the chain goes on with after the cleanup: the merged mesh, or,
// when its attributes are carried over the smoothing, its bare copy in the
// output with the merged mesh as the transfer's source.
struct ChainMesh
{
    KSVGeometry* mesh;
    KSVGeometry* source;  // null without a transfer
    bool nodeNormals;     // the source had node normals before the copy
    int code;
};

// What the smoothing hands on: the polygons of the pieces without area it
// kept for the transfer, which go once the copy has its attributes.
struct Smoothed
{
    int code;
    int keptPolygons;
};

// The quads decided beside the transfer, for the quadrangulation to build.
struct QuadPlan
{
    explicit QuadPlan(KSVMemory& memory) : plan(memory) {}
    ksvquad::Plan plan;
    bool decided = false;
};

// The chain's steps in their order: a step that fails ends it with its
// code (and its message).
int BuildRun::Finish(const Merged& merged)
{
    KSVGeometry& mesh = merged.mesh;
    const bool carry = p.smooth && (mesh.vertMot || mesh.nodeNrm || mesh.nodeCol || HasUserChunks(mesh));
    // The repairs keep the vertex adjacency their census builds, mended,
    // for the smoothing.
    const ksvdyn::KeepAdjacencyScope keep(mesh);
    int code = Clean(mesh);
    if (code) return code;
    const Repaired repaired = RepairEdges(mesh);
    code = repaired.code;
    if (!code) code = Triangulate(mesh, repaired);
    if (code) return code;
    Log("    time (geometry cleanup):            %s   %s", Elapsed(), MeshCounts(mesh).text);

    const ChainThreading outMode(out, p.threading);
    const ChainMesh chain = carry ? CopyForTransfer(mesh) : ChainMesh{&mesh, nullptr, false, 0};
    code = chain.code;
    const Smoothed smoothed = code ? Smoothed{code, 0} : Smooth(chain);
    code = smoothed.code;
    QuadPlan quads(out.memory);
    if (!code && chain.source) code = Transfer(chain, smoothed, quads);
    if (!code) code = RemoveKeptPieces(*chain.mesh, smoothed);
    if (!code) code = Quadrangulate(*chain.mesh, quads);
    if (!code) code = RemoveInteriors(*chain.mesh);
    if (!code) code = PcaNormals(*chain.mesh);
    if (!code) RingBell();
    return code;
}

int BuildRun::StepFailed(int code, const char* what)
{
    Error("\"PG\": %s", what);
    return code;
}

int BuildRun::Clean(KSVGeometry& mesh)
{
    const int code = mesh.Modify_Clean(true, true, false);
    return code ? StepFailed(code, "\"clean\" failed.") : 0;
}

// The edge repair hands the border it leaves to the hole closing, which
// then takes no census of its own.
Repaired BuildRun::RepairEdges(KSVGeometry& mesh)
{
    ksvops::BorderEdges border;
    if (p.fixEdges)
        if (const int code = ksvops::CheckAndFixNonManifoldEdgesKeepBorder(
                mesh, p.fixNonManifold != 0, p.fixDoubleEdges != 0, p.closeHoles ? &border : nullptr))
            return {StepFailed(code, "\"fix edges\" failed."), mesh.numPoly};
    const int firstCap = mesh.numPoly;
    if (p.closeHoles)
        if (const int code = ksvops::CloseHolesAlongBorder(mesh, p.closeHolesValue, p.closeHolesCount, border))
            return {StepFailed(code, "\"close holes\" failed."), firstCap};
    return {0, firstCap};
}

// The caps are cut without giving an edge the mesh has more polygons.
int BuildRun::Triangulate(KSVGeometry& mesh, const Repaired& repaired)
{
    const int code = ksvops::TriangulateMendingCaps(mesh, repaired.firstCap);
    return code ? StepFailed(code, "\"triangulate\" failed.") : 0;
}

// The merged mesh's positions and polygons, without attributes, copied
// into the output, which the chain goes on with.
ChainMesh BuildRun::CopyForTransfer(KSVGeometry& merged)
{
    ChainMesh chain{&out, &merged, merged.nodeNrm != nullptr, 0};
    if (const int code = out.Set(merged, nullptr, true)) {
        chain.code = StepFailed(code, "\"out_geo.Set(lclGeo, NULL, true)\" failed!");
        return chain;
    }
    // The copy has the same vertices and polygons: the smoothing takes the
    // adjacency the repairs kept rather than building it again.
    ksvdyn::MoveVertAdjVert(merged, out);
    // The transfer reads the source's node normals only through its vertex
    // normals: made now, they stand in for the node normals (six times their
    // size) beside the copy through the smoothing.
    if (chain.nodeNormals && merged._DynGetVertNrm()) ksvmem::Free(merged.memory, merged.nodeNrm);
    return chain;
}

// The smoothing leaves no polygon without area. A transfer island to island
// must find the source's islands: the pieces without area the smoothing
// would remove stay until the copy has its attributes.
Smoothed BuildRun::Smooth(const ChainMesh& chain)
{
    Smoothed smoothed{0, 0};
    if (!p.smooth) return smoothed;
    const float* w = p.smoothWeights;
    const float* a = p.smoothAngles;
    const bool removePieces = !chain.source || p.transferMode < KSVGeometry::viTransferIslands;
    smoothed.code = ksvops::SmoothKeepingArea(*chain.mesh, p.smoothAmount, w[0], w[1], w[2], a[0], a[1], a[2],
                                              p.smoothIterations, removePieces, &smoothed.keptPolygons);
    if (smoothed.code)
        StepFailed(smoothed.code, "\"smooth\" failed.");
    else
        Log("    time (smooth):                      %s", Elapsed());
    return smoothed;
}

// The source's attributes onto the smoothed copy; the source goes once they
// are there. The quads are decided from positions and corners alone, which
// the transfer leaves as they are: on the team the two run side by side,
// and the quads are built once the transfer has written the node data they
// copy. (On one thread the quads wait for the transfer's source to go; where
// kept pieces go after the transfer, they wait for that.)
int BuildRun::Transfer(const ChainMesh& chain, const Smoothed& smoothed, QuadPlan& quads)
{
    KSVGeometry& source = *chain.source;
    KSVGeometry& copy = *chain.mesh;
    bool userColors[1] = {source.vertUsrCol != nullptr};
    bool userVectors[2] = {source.vertUsrVec[0] != nullptr, source.vertUsrVec[1] != nullptr};
    bool userFloats[4] = {source.vertUsrFlt[0] != nullptr, source.vertUsrFlt[1] != nullptr,
                          source.vertUsrFlt[2] != nullptr, source.vertUsrFlt[3] != nullptr};
    auto transfer = [&]() {
        return copy.TransferData(source, static_cast<KSVGeometry::m_enum_viTransferModes>(p.transferMode),
                                 source.vertMot != nullptr, chain.nodeNormals, false, source.nodeCol != nullptr,
                                 userColors, userVectors, userFloats, p.allowAbort != 0);
    };
    quads.decided = p.quadrangulate != 0 && smoothed.keptPolygons == 0 && ksvquad::DecidesBeside(copy);
    const int code = quads.decided ? ksvquad::DecideBeside(copy, p.quadAngles[0], p.quadAngles[1], quads.plan, transfer)
                                   : transfer();
    if (code == 2) return code;
    if (code) return StepFailed(code, "\"TransferData()\" failed.");
    source.Clear();
    Log("    time (data transfer):               %s", Elapsed());
    return 0;
}

int BuildRun::Quadrangulate(KSVGeometry& mesh, QuadPlan& quads)
{
    if (!p.quadrangulate) return 0;
    const int code = quads.decided ? ksvquad::Finish(mesh, quads.plan)
                                   : mesh.Modify_Quadrangulate(p.quadAngles[0], p.quadAngles[1]);
    if (code) return StepFailed(code, "\"quadrangulate\" failed.");
    Log("    time (quadrangulate):               %s   %s", Elapsed(), MeshCounts(mesh).text);
    return 0;
}

int BuildRun::RemoveKeptPieces(KSVGeometry& mesh, const Smoothed& smoothed)
{
    if (smoothed.keptPolygons == 0) return 0;
    const int code = ksvops::RemovePiecesWithoutArea(mesh);
    return code ? StepFailed(code, "\"remove pieces without area\" failed.") : 0;
}

int BuildRun::RemoveInteriors(KSVGeometry& mesh)
{
    if (!p.removeInteriors) return 0;
    if (const int code = mesh.Modify_RemoveInteriors(p.removeInteriorsFlag != 0))
        return StepFailed(code, "\"remove interiors\" failed.");
    Log("    time (remove interiors):            %s   %s", Elapsed(), MeshCounts(mesh).text);
    return 0;
}

// The normals' search distance when none is set (the check prices the
// normals with it).
float BuildRun::PcaNormalsDistance() const { return PcaNormalsSearchDistance(p, m_n); }

int BuildRun::PcaNormals(KSVGeometry& mesh)
{
    if (!(p.pcaNormals && p.pcaNormalsAmount != 0.0f)) return 0;
    const float D = p.pcaNormalsDistance > 0.0f ? p.pcaNormalsDistance : PcaNormalsDistance();
    char debugText[512] = {};
    const int code = mesh.Modify_CreateNormalsViaPCA(p.pcaNormals, p.pcaNormalsAmount, D, p.pcaNormalsFactor,
                                                     p.pcaNormalsMinNeighbors, p.pcaNormalsMaxNeighbors,
                                                     p.pcaNormalsParamA, p.pcaNormalsParamB, p.pcaNormalsParamC,
                                                     p.pcaNormalsFlag != 0, debugText);
    if (debugText[0]) Log("    Modify_CreateNormalsViaPCA() debugLog = \"%s\"", debugText);
    if (code) return StepFailed(code, "\"PCA normals\" failed.");
    char distance[64];
    std::snprintf(distance, sizeof(distance), "(weightCutoff = %f = search distance)", double(D));
    Log("    time (pca normals):                 %s   %s", Elapsed(), distance);
    return 0;
}

void BuildRun::RingBell() const
{
    if (p.doneBellFlag > 0 && p.doneBellLevel > 0) {
        std::fputc(7, stdout);
        std::fflush(stdout);
    }
}

}  // namespace ksvpoly
