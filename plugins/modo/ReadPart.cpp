// Triangle-soup sampling of the item's mesh, shared by bins and elements.
#include <climits>
#include <cstring>

#include "ReadItem.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

// Floats in the vertex vector Sample fills. Fits accepts an offset only when offset+width is at
// most 21; for example, 18 with width 3 fits and 19 does not.
constexpr int kVectorFloats = 21;

// Host offsets are trusted only when the feature fits the vertex vector.
bool Fits(int offset, int width) { return offset >= 0 && offset <= kVectorFloats - width; }

// Returns -1 when the lookup fails or the offset exceeds INT_MAX. `answer` holds this lookup's
// result and is overwritten by each call.
int OffsetOf(const CLxUser_TableauVertex& desc, LXtID4 type, const char* name, LxResult* answer)
{
    unsigned offset = 0;
    *answer = desc.Lookup(type, name, &offset);
    if (*answer != LXe_OK || offset > static_cast<unsigned>(INT_MAX)) return -1;
    return static_cast<int>(offset);
}

// An offset of -1, or one too large, writes nothing.
void Put(float* vec, int offset, const KSVVector3f& v)
{
    if (!Fits(offset, 3)) return;
    vec[offset] = v.x;
    vec[offset + 1] = v.y;
    vec[offset + 2] = v.z;
}

}  // namespace

CReadPart::~CReadPart()
{
    // Removes this part from the set it registered in, so trackedParts never keeps a pointer to a
    // destroyed part.
    if (tracked && userData) userData->trackedParts.erase(this);
}

// Leaves any previous set before switching data, and clears hasTangent on the new data.
void CReadPart::Init(vnUserData* data)
{
    if (tracked && userData) userData->trackedParts.erase(this);
    tracked = false;
    userData = data;
    if (userData) userData->hasTangent = 0;
}

// A null `data` leaves the part untracked.
void CReadPart::Track(vnUserData* data)
{
    Init(data);
    if (!userData) return;
    userData->trackedParts.insert(this);
    tracked = true;
}

LxResult CReadPart::Bound(LXtTableauBox bbox)
{
    if (!userData) return LXe_FAILED;
    bbox[0] = userData->bboxMin.x;
    bbox[1] = userData->bboxMin.y;
    bbox[2] = userData->bboxMin.z;
    bbox[3] = userData->bboxMax.x;
    bbox[4] = userData->bboxMax.y;
    bbox[5] = userData->bboxMax.z;
    return LXe_OK;
}

// The counts match the names FeatureByIndex gives: four base features and one "Texture" each for
// TVERTEX and DPDU.
unsigned CReadPart::FeatureCount(LXtID4 type)
{
    // No colour feature is offered: Sample writes none.
    if (type == LXiTBLX_BASEFEATURE) return 4;
    if (type == LXiTBLX_TVERTEX || type == LXiTBLX_DPDU) return 1;
    return 0;
}

LxResult CReadPart::FeatureByIndex(LXtID4 type, unsigned index, const char** name)
{
    static const char* const kBase[] = {"pos", "opos", "norm", "vel"};
    if (type == LXiTBLX_BASEFEATURE) {
        if (index >= 4) return LXe_OUTOFBOUNDS;
        *name = kBase[index];
        return LXe_OK;
    }
    if (type == LXiTBLX_TVERTEX || type == LXiTBLX_DPDU) {
        if (index != 0) return LXe_OUTOFBOUNDS;
        *name = "Texture";
        return LXe_OK;
    }
    return LXe_NOTFOUND;
}

// `answer` is overwritten by each lookup, so only the vel lookup decides the check after it. A
// missing pos, opos or norm just leaves that offset at -1, and Put then skips it. A failed vel
// lookup clears offsetVel and leaves the texture offset at -1 and hasTangent at 0.
LxResult CReadPart::SetVertex(ILxUnknownID vdesc)
{
    if (!userData) return LXe_FAILED;
    vnUserData& d = *userData;
    d.hasTangent = 0;
    if (!vdesc || !CLxUser_TableauVertex::Offers(vdesc)) {
        d.vertexDesc.clear();
        return LXe_NOTAVAILABLE;
    }
    d.vertexDesc.set(vdesc);
    LxResult answer = LXe_OK;
    d.offsetPos = OffsetOf(d.vertexDesc, LXiTBLX_BASEFEATURE, "pos", &answer);
    d.offsetOpos = OffsetOf(d.vertexDesc, LXiTBLX_BASEFEATURE, "opos", &answer);
    d.offsetNorm = OffsetOf(d.vertexDesc, LXiTBLX_BASEFEATURE, "norm", &answer);
    d.offsetTexture = -1;
    d.offsetVel = OffsetOf(d.vertexDesc, LXiTBLX_BASEFEATURE, "vel", &answer);
    if (answer != LXe_OK) {
        d.offsetVel = -1;
        return LXe_FALSE;
    }

    const int texture = OffsetOf(d.vertexDesc, LXiTBLX_TVERTEX, "Texture", &answer);
    // An answer that is not OK but not a failure lets setup continue.
    if (LXx_FAIL(answer)) return LXe_FALSE;
    d.offsetTexture = texture;  // -1 unless the lookup answered 0

    OffsetOf(d.vertexDesc, LXiTBLX_DPDU, "Texture", &answer);
    if (answer == LXe_OK) {
        d.hasTangent = 1;
        return LXe_OK;
    }
    // Any other answer leaves texture coordinates off.
    return LXe_FALSE;
}

// The host's box and scale are ignored; the soup is tested against the part's own bounds. Nothing
// is sent when the item is inactive or the mesh has no vertices.
LxResult CReadPart::Sample(const LXtTableauBox, float, ILxUnknownID trisoup)
{
    if (!userData) return LXe_FAILED;
    vnUserData& d = *userData;
    KSVGeometry* mesh = d.geometry;
    if (!d.channels.active || !mesh || mesh->numVert <= 0 || !mesh->vertPos) return LXe_OK;

    CLxUser_TriangleSoup soup(trisoup);
    LXtTableauBox box;
    Bound(box);
    if (soup.TestBox(box) == 0) return LXe_OK;
    const LxResult seg = soup.Segment(1, LXiTBLX_SEG_TRIANGLE);
    // LXe_FALSE from Segment means the soup declined the segment, so nothing is added.
    if (seg == LXe_FALSE) return LXe_OK;
    if (LXx_FAIL(seg)) return seg;

    const KSVVector3f* normals = mesh->dynVertNrm ? mesh->dynVertNrm : mesh->_DynGetVertNrm();
    const KSVVector3f* motions = mesh->vertMot;
    const KSVVector3f* uvws = nullptr;
    // Texture values are written only when a tangent feature was found and both floats fit.
    // Without UVWs, the position's x and y are used.
    const bool texture = d.hasTangent && Fits(d.offsetTexture, 2);
    if (texture) uvws = mesh->dynVertUvw ? mesh->dynVertUvw : mesh->_DynGetVertUvw();

    float vec[kVectorFloats];
    // Cleared once before the loop. Features with no offset stay 0 for every vertex.
    std::memset(vec, 0, sizeof(vec));
    for (int i = 0; i < mesh->numVert; ++i) {
        const KSVVector3f& p = mesh->vertPos[i];
        Put(vec, d.offsetPos, p);
        Put(vec, d.offsetOpos, p);
        if (normals) Put(vec, d.offsetNorm, normals[i]);
        if (motions) Put(vec, d.offsetVel, motions[i]);
        if (texture) {
            vec[d.offsetTexture] = uvws ? uvws[i].x : p.x;
            vec[d.offsetTexture + 1] = uvws ? uvws[i].y : p.y;
        }
        unsigned index = 0;
        // The returned index is not used. The polygon loop passes mesh vertex indices directly, so
        // it assumes the soup numbers vertices from 0 in this order.
        soup.Vertex(vec, &index);
    }

    // Corners are walked by each polygon's node count. Polygons that are neither triangles nor
    // quads are skipped, but their corners are still stepped over.
    const int* corners = mesh->polyVInd;
    for (int p = 0; p < mesh->numPoly; ++p) {
        const int n = mesh->polyNumNodes[p];
        if (n == 3) {
            soup.Polygon(static_cast<unsigned>(corners[0]), static_cast<unsigned>(corners[1]),
                         static_cast<unsigned>(corners[2]));
        } else if (n == 4) {
            const unsigned a = static_cast<unsigned>(corners[0]), b = static_cast<unsigned>(corners[1]),
                           c = static_cast<unsigned>(corners[2]), e = static_cast<unsigned>(corners[3]);
            // A quad a,b,c,e becomes triangles a,b,c and a,c,e. Connect marks the pair as one
            // quad, and the second triangle is only sent if the first succeeded.
            if (LXx_OK(soup.Polygon(a, b, c))) {
                soup.Connect(LXiTBLX_CONNECT_QUAD);
                soup.Polygon(a, c, e);
            }
        }
        corners += n;
    }
    return LXe_OK;
}
