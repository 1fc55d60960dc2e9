// Wavefront OBJ writer: CRLF lines, values as "%g", every write checked.
#include <charconv>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

constexpr int kErrNoValues = -1;

constexpr double kLibraryVersion = 4.06;

// Longest line piece appended at once: "v" plus three "%g" values and CRLF.
constexpr size_t kLineRoom = 128;

// "%g" of a value (to_chars with precision 6 in general form prints as printf does).
inline char* PutG(char* out, double v)
{
    return std::to_chars(out, out + 32, v, std::chars_format::general, 6).ptr;
}

inline char* PutInt(char* out, int64_t v) { return std::to_chars(out, out + 24, v).ptr; }

inline char* PutText(char* out, const char* s)
{
    const size_t n = std::strlen(s);
    std::memcpy(out, s, n);
    return out + n;
}

// "<before><count><after>", e.g. "# Begin 8 Vertices\r\n".
void CountLine(KSVFileWriter& w, const char* before, int64_t count, const char* after)
{
    char* line = w.Reserve(kLineRoom);
    char* q = PutText(line, before);
    q = PutInt(q, count);
    q = PutText(q, after);
    w.Commit(static_cast<size_t>(q - line));
}

// A block of "<tag> %g %g %g" lines between its Begin and End comments.
void VectorBlock(KSVFileWriter& w, const char* name, const char* tag, const KSVVector3f* values, int64_t count)
{
    CountLine(w, "# Begin ", count, name);
    for (int64_t i = 0; i < count; ++i) {
        char* line = w.Reserve(kLineRoom);
        char* q = PutText(line, tag);
        *q++ = ' ';
        q = PutG(q, values[i].x);
        *q++ = ' ';
        q = PutG(q, values[i].y);
        *q++ = ' ';
        q = PutG(q, values[i].z);
        *q++ = '\r';
        *q++ = '\n';
        w.Commit(static_cast<size_t>(q - line));
    }
    CountLine(w, "# End ", count, name);
    w.Text("\r\n");
}

}  // namespace

int KSVGeometry::WAVEFRONT_Save(const char* path, unsigned char normalsMode, unsigned char uvwsMode)
{
    if (!vertPos) return ksverr::kSaveInvalidGeometry;
    if (!nodeNrm) normalsMode = 0;
    if (!nodeUvw) uvwsMode = 0;

    const int64_t nodes = (polyNumNodes && polyVInd) ? GetNumNodes() : 0;
    const int64_t polys = (polyNumNodes && polyVInd) ? numPoly : 0;

    // The values of each kind are gathered before the file is touched, so a
    // missing kind leaves no half-written file behind.
    const KSVVector3f* nrm = nullptr;
    int64_t nrmCount = 0;
    if (normalsMode == 1) {
        nrm = _DynGetVertNrm();
        nrmCount = numVert;
    } else if (normalsMode != 0) {
        nrm = nodeNrm;
        nrmCount = nodes;
    }
    if (normalsMode != 0 && (!nrm || nrmCount <= 0)) return kErrNoValues;

    const KSVVector3f* uvw = nullptr;
    int64_t uvwCount = 0;
    if (uvwsMode == 1) {
        uvw = _DynGetVertUvw();
        uvwCount = numVert;
    } else if (uvwsMode != 0) {
        uvw = nodeUvw;
        uvwCount = nodes;
    }
    if (uvwsMode != 0 && (!uvw || uvwCount <= 0)) return kErrNoValues;

    KSVFileWriter w;
    if (!w.Open(path)) return ksverr::kSaveOpen;

    {
        char* line = w.Reserve(kLineRoom);
        char* q = PutText(line, "# Wavefront OBJ File\r\n# written by KSVLIB Version ");
        q = PutG(q, kLibraryVersion);
        q = PutText(q, "\r\n\r\n");
        w.Commit(static_cast<size_t>(q - line));
    }
    VectorBlock(w, " Vertices\r\n", "v", vertPos, numVert > 0 ? numVert : 0);
    if (nrm) VectorBlock(w, " Normals\r\n", "vn", nrm, nrmCount);
    if (uvw) VectorBlock(w, " UVWs\r\n", "vt", uvw, uvwCount);

    CountLine(w, "# Begin ", polys, " Faces\r\n");
    w.Text("usemtl Default\r\n");
    // A token is at most three numbers of 11 characters, two '/' and a blank.
    constexpr size_t kTokenRoom = 40;
    int64_t node = 0;
    for (int64_t p = 0; p < polys; ++p) {
        char* line = w.Reserve(2);
        line[0] = 'f';
        line[1] = ' ';
        w.Commit(2);
        const int n = polyNumNodes[p];
        for (int c = 0; c < n; ++c, ++node) {
            const int64_t v = static_cast<int64_t>(polyVInd[node]) + 1;
            char* tok = w.Reserve(kTokenRoom);
            char* q = PutInt(tok, v);
            if (uvw) {
                *q++ = '/';
                q = PutInt(q, uvwsMode == 1 ? v : node + 1);
            }
            if (nrm) {
                *q++ = '/';
                if (!uvw) *q++ = '/';
                q = PutInt(q, normalsMode == 1 ? v : node + 1);
            }
            *q++ = ' ';
            w.Commit(static_cast<size_t>(q - tok));
        }
        char* eol = w.Reserve(2);
        eol[0] = '\r';
        eol[1] = '\n';
        w.Commit(2);
    }
    CountLine(w, "# End ", polys, " Faces\r\n");
    w.Text("\r\n\r\n# End of File");
    return w.Close() ? 0 : ksverr::kSaveWrite;
}
