/*
 * Turns the library's numeric status codes into fixed English sentences. The sparse list of code
 * and text rows is folded at compile time into a dense array indexed by code, so a lookup at run
 * time is one range check and one array read, with no search and no mutable state. ErrorText
 * resolves any int to a sentence and falls back to "unknown error." for negatives, gaps and codes
 * past the table. GetErrorDescription then formats that sentence, with an optional prefix and code
 * number, into the caller's buffer. No call order is needed, and nothing is shared except
 * read-only tables.
 */
#include "ksvlib/foundation/KSVTools.h"

#include <array>
#include <cstdio>

namespace {

// One row of the message list: a status code and its sentence. Rows are grouped by subject and
// codes may skip values. Lookups use the dense table built from these rows, so the order of rows
// matters only when a code is listed twice, and then the later row wins.
struct ErrorEntry
{
    // Used directly as an index into the dense table, so every listed code must lie in 0 to
    // kCodeCount - 1. A row outside that range would make the compile-time build write past the
    // array, and constant evaluation rejects that, so the build fails at compile time.
    int code;
    // Points at a string literal with static storage, so ErrorText can hand out the pointer and
    // callers may keep it for the whole run. The text is copied only when GetErrorDescription
    // formats it.
    const char* text;
};

// The library's status codes and their fixed sentences, in blocks by subject.
// Codes without an entry (3, 4, any gap and everything past the last) are unknown.
constexpr ErrorEntry kErrors[] = {
    // General status, parameters, memory, data types, threads, pointers, identifiers and look-ups
    {0, "no error."},
    {1, "operation has been aborted."},
    {2, "canceled by user."},
    {5, "no data."},
    {6, "class is in an invalid state."},
    {7, "illegal parameter value."},
    {8, "illegal combination of parameters."},
    {9, "empty parameter array."},
    {10, "unable to (re)allocate memory."},
    {11, "unable to (re)allocate  memory, reached memory limit."},
    {12, "creating a class via new failed."},
    {13, "illegal data type."},
    {14, "unknown data type."},
    {15, "call of a deprecated function."},
    {16, "unsupported data type."},
    {17, "not yet implemented."},
    {18, "multithreading not yet implemented."},
    {19, "threading mismatch."},
    {20, "a pointer is equal NULL."},
    {21, "an ID is out of range."},
    {22, "illegal ID."},
    {23, "ULONG overflow."},
    {24, "channel not found."},
    {25, "index not found."},
    {26, "name not found."},
    {27, "item not found."},
    {28, "path not found."},
    // Back ends, files and platform
    {29, "Binary Alchemy SDK is not available."},
    {30, "unable to open file."},
    {31, "unable to write file."},
    {32, "Linux not supported."},
    // Video streams
    {33, "failed to open video stream."},
    {34, "unable to get first frame."},
    {35, "unable to get number of frames (or number of frames less than 2)."},
    {36, "no video stream open."},
    {37, "unable to prepare video stream for decompression."},
    {38, "illegal frame index."},
    {39, "failed to get frame's rgb data."},
    // Image class, non-critical errors, in-place use
    {40, "failed to init KSVImage."},
    {41, "non-critical error detected."},
    {42, "this function does not support \"in place\""},
    // File paths, chunked files, reading, writing, formats and extensions
    {43, "corrupt/unknown filepath or fileformat."},
    {44, "missing chunk(s) in file. Perhaps old or unsupported format."},
    {45, "unable to find or open file."},
    {46, "unsupported file size (0 bytes or too big)."},
    {47, "read error."},
    {48, "write error."},
    {49, "file seek error."},
    {50, "unknown file format."},
    {51, "unknown file extension."},
    {52, "file extension contains upper case characters. Please use only lower case."},
    {53, "unsupported file format."},
    {54, "file format not yet implemented."},
    // Images: bit depths, OpenEXR and image writers
    {55, "unsupported bit depth."},
    {56, "failed to change bit depth."},
    {57, "Open EXR is not supported in this version."},
    {58, "image is not valid and therefore cannot be saved."},
    {59, "error while saving .sgi file: preparing the image failed."},
    {60, "error while saving .sgi file: cannot open file."},
    {61, "error while saving .sgi file: memory problem."},
    {62, "error while saving .sgi file: write error (disk full?)."},
    {63, "error while saving .tga file: preparing the image failed."},
    {64, "error while saving .tga file: cannot open file."},
    {65, "error while saving .tga file: memory problem."},
    {66, "error while saving .tga file: write error (disk full?)."},
    {67, "error while saving .pic file: preparing the image failed."},
    {68, "error while saving .pic file: cannot open file."},
    {69, "error while saving .pic file: memory problem."},
    {70, "error while saving .pic file: write error (disk full?)."},
    {71, "error while saving .exr file: preparing the image failed."},
    {72, "error while saving .exr file: cannot open file."},
    {73, "error while saving .exr file: memory problem."},
    {74, "error while saving .exr file: write error (disk full?)."},
    {75, "error while saving .exr file: unknown error."},
    // Grid resolutions and bit depths
    {76, "the resolutions don't match."},
    {77, "the resolutions in x don't match."},
    {78, "the resolutions in y don't match."},
    {79, "the resolutions in z don't match."},
    {80, "the resolutions in x and y don't match."},
    {81, "the bit depths don't match."},
    {82, "the obstacle's bit depth is not equal 16 bit half float."},
    {83, "the resolution is not okay."},
    {84, "the resolution in x is not okay."},
    {85, "the resolution in y is not okay."},
    {86, "the resolution in z is not okay."},
    // Mesh derived data
    {87, "a dynamic geometry function failed."},
    {88, "the dynamic geometry function _DynGetNumVertUsed() failed."},
    {89, "the dynamic geometry function _DynGetNumVertUnused() failed."},
    {90, "the dynamic geometry function _DynGetNumPolyIllegal() failed."},
    {91, "the dynamic geometry function _DynGetNumPolyTris() failed."},
    {92, "the dynamic geometry function _DynGetNumPolyQuads() failed."},
    {93, "the dynamic geometry function _DynGetNumPolyFivePlus() failed."},
    {94, "the dynamic geometry function _DynGetNumPolyTwoMinus() failed."},
    {95, "the dynamic geometry function _DynGetOctree() failed."},
    {96, "the dynamic geometry function _DynGetNumEdges() failed."},
    {97, "the dynamic geometry function _DynGetEdges() failed."},
    {98, "the dynamic geometry function _DynGetVertAdjEdgeNum() failed."},
    {99, "the dynamic geometry function _DynGetVertAdjEdgeArr() failed."},
    {100, "the dynamic geometry function _DynGetEdgeAdjPolyNum() failed."},
    {101, "the dynamic geometry function _DynGetEdgeAdjPolyArr() failed."},
    {102, "the dynamic geometry function _DynGetVertAdjVertNum() failed."},
    {103, "the dynamic geometry function _DynGetVertAdjVertArr() failed."},
    {104, "the dynamic geometry function _DynGetVertAdjPolyNum() failed."},
    {105, "the dynamic geometry function _DynGetVertAdjPolyArr() failed."},
    {106, "the dynamic geometry function _DynGetVertAvrgDistToAdjVert() failed."},
    {107, "the dynamic geometry function _DynGetNumVertBL() failed."},
    {108, "the dynamic geometry function _DynGetVertBLIntIdx() failed."},
    {109, "the dynamic geometry function _DynGetVertBLVertIdx() failed."},
    {110, "the dynamic geometry function _DynGetNumVertI() failed."},
    {111, "the dynamic geometry function _DynGetVertIID() failed."},
    {112, "the dynamic geometry function _DynGetVertICtr() failed."},
    {113, "the dynamic geometry function _DynGetVertIArea() failed."},
    {114, "the dynamic geometry function _DynGetVertIOctree() failed."},
    {115, "the dynamic geometry function _DynGetPolyNodeFlags() failed."},
    {116, "the dynamic geometry function _DynGetPolyVIndOffset() failed."},
    {117, "the dynamic geometry function _DynGetPolyEInd() failed."},
    {118, "the dynamic geometry function _DynGetPolyFlags() failed."},
    {119, "the dynamic geometry function _DynGetPolyAreas() failed."},
    {120, "the dynamic geometry function _DynGetPolyCenters() failed."},
    {121, "the dynamic geometry function _DynGetPolyNrm() failed."},
    {122, "the dynamic geometry function _DynGetVertNrm() failed."},
    {123, "the dynamic geometry function _DynGetVertUvw() failed."},
    {124, "the dynamic geometry function _DynGetVertCol() failed."},
    // Mesh counts, mesh files, polygons, particle shapes and size limits
    {125, "count mismatch in geometry."},
    {126, "node count mismatch in geometry."},
    {127, "error while loading geometry: cannot open file."},
    {128, "error while loading geometry: memory problem."},
    {129, "error while loading geometry: read error."},
    {130, "error while loading geometry: seek error."},
    {131, "error while loading geometry: amount of user data (vertex colors / motion vectors / normal vectors) doesn't match number of vertices."},
    {132, "geometry is not valid and therefore cannot be saved."},
    {133, "error while saving geometry: cannot open file."},
    {134, "error while saving geometry: memory problem."},
    {135, "error while saving geometry: write error (disk full?)."},
    {136, "error while saving geometry: geometry is unsupported for caching."},
    {137, "geometry has illegal polygons."},
    {138, "corrupt polygon description (does not match with vertices)."},
    {139, "concave polygons not supported."},
    {140, "only triangles and quads are supported, not 5+ polys."},
    {141, "unsupported particle shape."},
    {142, "particle shape reference (instance): pointer at KSVGeometry is NULL."},
    {143, "particle shape reference (instance): KSVGeometry is invalid."},
    {144, "vertex islands count mismatch."},
    {145, "vertex count mismatch."},
    {146, "too many points."},
    {147, "too many vertices."},
    {148, "too many triangles (more than 1073741824)."},
    {149, "a polygon has more than 255 vertices."},
    // Particle identifiers, curves and user data
    {150, "unable to find particle id data."},
    {151, "curve class is in an invalid state."},
    {152, "curve has too few control points."},
    {153, "empty user data name."},
    {154, "unknown user data type."},
    {155, "user data name conflict (name already in use?)."},
    {156, "user data name is too long."},
    {157, "user data name not found."},
    // Grid cells, grid comparison and grid files
    {158, "illegal parameter value: cell size <= 0."},
    {159, "cell sizes don't match."},
    {160, "grid-mismatch (different cell sizes)."},
    {161, "grid-mismatch (different resolutions)."},
    {162, "grid-mismatch (different bit depths)."},
    {163, "grid-mismatch (different Bis values)."},
    {164, "_baFluidData::_blob is full."},
    {165, "_baFluidData::_blob.saveToFile() failed."},
    {166, "_baFluidData::_blob_withData::loadFromFile() failed."},
    {167, "cannot find gridname in file or data."},
    {168, "syntax error in gridname."},
    {169, "OpenVDB support is not yet available under Linux."},
    {170, "unable to open vdb file (file not found or wrong format)."},
    {171, "unable to read data from vdb file."},
    {172, "unable to write data to vdb file."},
    {173, "vdb file has a grid with non-uniform voxels."},
    {174, "vdb file has grids with different voxel sizes."},
    {175, "vdb file: grid has unsupported value type."},
    {176, "vdb file: failed to get value in metadata."},
    // Network
    {177, "net is not initialized (KSVNet::KSVNet() failed)."},
    {178, "tcp is not yet implemented."},
    {179, "failed to create the socket."},
    {180, "failed to close the socket."},
    {181, "socket error (bind() failed?)."},
    {182, "no open socket (nothing is running)."},
    {183, "SendTo() is only allowed with UPD."},
    {184, "ReceiveFrom() is only allowed with UPD."},
    {185, "invalid ip representation."},
    {186, "SendTo() failed to send the data."},
    {187, "SendTo() didn't send the entire data."},
    {188, "ReceiveFrom() failed to receive any data."},
    {189, "failed to make a socket non-blocking."},
    // Octree
    {190, "octree is invalid."},
    {191, "Clear() failed."},
    // Items, menus, operators and parameters
    {192, "unable to evaluate items (invalid image class)."},
    {193, "there's a dependency cycle."},
    {194, "illegal item ID."},
    {195, "menu item string is empty."},
    {196, "menu item string is illegal."},
    {197, "combo item string is empty."},
    {198, "combo item string is illegal."},
    {199, "item ID already in use."},
    {200, "illegal item Index."},
    {201, "illegal item parent ID."},
    {202, "illegal item parent Index."},
    {203, "illegal or unknown item type."},
    {204, "unable to draw items (invalid image class)."},
    {205, "unable to draw items (items not evaluated)."},
    {206, "not all items are evaluated."},
    {207, "more than one mouse button is down (not supported!)."},
    {208, "unable to get operator."},
    {209, "illegal or unsupported compound version."},
    {210, "unknown parameter type."},
    {211, "parameter does not support the type 'number'."},
    {212, "parameter does not support the type 'array of numbers'."},
    {213, "parameter does not support the type 'string'."},
    {214, "parameter does not support the type 'control'."},
    {215, "parameter type mismatch."},
    {216, "parameter array size mismatch."},
    // Softimage XSI and Maya
    {217, "the Softimage XSI SDK is not available."},
    {218, "X3DObject is in an invalid state."},
    {219, "failed to get the geometry."},
    {220, "failed to get geometry accessor."},
    {221, "failed to get vertex positions."},
    {222, "failed to get polygons."},
    {223, "failed to get triangle indices."},
    {224, "failed to get node normals."},
    {225, "failed to get triangle node indices."},
    {226, "failed to get polygon node indices."},
    {227, "failed to get some ICE data."},
    {228, "FindChild2() failed (unable to find object)."},
    {229, "some ICE data could not be found (or is unaccessible)."},
    {230, "some ICE Data has the wrong context. Only per object, per point and per polygon node are supported."},
    {231, "some ICE Data has the wrong data type."},
    {232, "some ICE Data has too few or too many elements."},
    {233, "a Maya function failed (its return value was != MS::kSuccess)."},
    // Polygonizer
    {234, "KSVPolygonizer: the member function Check() was not called or did not return true!"},
    {235, "KSVPolygonizer: one or more pointers at log functions are NULL."},
    {236, "KSVPolygonizer: corrupt, illegal or missing position array."},
    {237, "KSVPolygonizer: corrupt, illegal or missing radius array."},
    {238, "KSVPolygonizer: corrupt, illegal or missing falloff array."},
    {239, "KSVPolygonizer: corrupt, illegal or missing falloff type array."},
    {240, "KSVPolygonizer: corrupt, illegal or missing draw mode array."},
    {241, "KSVPolygonizer: corrupt, illegal or missing iso value array."},
    {242, "KSVPolygonizer: corrupt, illegal or missing opacity array."},
    {243, "KSVPolygonizer: corrupt, illegal or missing velocity array."},
    {244, "KSVPolygonizer: corrupt, illegal or missing color array."},
    {245, "KSVPolygonizer: corrupt, illegal or missing scale array."},
    {246, "KSVPolygonizer: corrupt, illegal or missing rotation array."},
    {247, "KSVPolygonizer: corrupt, illegal or missing liquid filament property array."},
    {248, "KSVPolygonizer: corrupt, illegal or missing motion plotting property array."},
    {249, "KSVPolygonizer: corrupt, illegal or missing group ID array."},
    {250, "KSVPolygonizer: corrupt, illegal or missing user data array(s)."},
    {251, "KSVPolygonizer: corrupt or illegal hline array."},
    {252, "KSVPolygonizer: the radius array is larger than the position array."},
    {253, "KSVPolygonizer: the falloff array is larger than the position array."},
    {254, "KSVPolygonizer: the falloff type array is larger than the position array."},
    {255, "KSVPolygonizer: the draw mode array is larger than the position array."},
    {256, "KSVPolygonizer: the iso value array is larger than the position array."},
    {257, "KSVPolygonizer: the opacity array is larger than the position array."},
    {258, "KSVPolygonizer: the velocity array is larger than the position array."},
    {259, "KSVPolygonizer: the color array is larger than the position array."},
    {260, "KSVPolygonizer: the scale array is larger than the position array."},
    {261, "KSVPolygonizer: the rotation array is larger than the position array."},
    {262, "KSVPolygonizer: the liquid filament property array is larger than the position array."},
    {263, "KSVPolygonizer: the motion plotting property array is larger than the position array."},
    {264, "KSVPolygonizer: the group ID array is larger than the position array."},
    {265, "KSVPolygonizer: one or more user data arrays are larger than the position array."},
    {266, "KSVPolygonizer: the scale and rotation arrays do not have the same size."},
    {267, "KSVPolygonizer: scale and rotation arrays already present => disabling PCA."},
    {268, "KSVPolygonizer: one or more liquid filament properties have illegal values."},
    {269, "KSVPolygonizer: the default liquid filament property has one or more illegal values."},
    {270, "KSVPolygonizer: the pointer at the verbose function is NULL."},
    {271, "KSVPolygonizer: motions enabled, but no valid motion data available."},
    {272, "KSVPolygonizer: colors enabled, but no valid color data available."},
    {273, "KSVPolygonizer: the tile border is too small."},
    {274, "KSVPolygonizer: performance warning: very large tile border (relative to the tile size)."},
    {275, "KSVPolygonizer: the particles reach too far from the origin for the resolution (a cell would span "
          "fewer than 4 float steps there)."},
    {276, "KSVPolygonizer: the liquid filaments would add too many samples (over 4096 per particle, or over 512 MiB "
          "of them)."},
    {277, "KSVPolygonizer: the resolution is not a finite number, or so small that its cell size is not."},
    {278, "KSVPolygonizer: one or more surfacing settings (iso value, gradient step, blurs, weld factor) are not finite "
          "numbers."},
    {279, "KSVPolygonizer: the region's corners are not finite numbers."},
    {280, "KSVPolygonizer: one or more denoise settings are not finite numbers."},
    {281, "KSVPolygonizer: one or more anisotropy (PCA) settings are not finite numbers."},
    {282, "KSVPolygonizer: one or more mesh finishing settings are not finite numbers."},
    {283, "KSVPolygonizer: one or more values of mppDefault are not finite numbers."},
    {284, "KSVPolygonizer: the motion streaks are too long (a velocity scale stretches a streak past the coordinate "
          "limit or 64 tiles)."},
    {285, "KSVPolygonizer: the motion streaks would draw too many samples (over 2^22 along one streak, or over 4096 "
          "per particle)."},
    {286, "KSVPolygonizer: the tile size was cut to what the particles need (at most 128 cells)."},
    {287, "KSVPolygonizer: the tile border was cut to 33 cells."},
    {288, "KSVPolygonizer: the blur iterations were cut to 32."},
    {289, "KSVPolygonizer: the smoothing passes were cut to 1000."},
    {290, "KSVPolygonizer: the liquid filament thickness or opacity is too large (samples past 64 tiles or the "
          "coordinate limit, or over 1e10)."},
    {291, "KSVPolygonizer: the motion streaks are sampled too sparsely (a step of a cell / samplesPerCell past 64 "
          "tiles or the limit)."},
    {292, "KSVPolygonizer: the box drawing's ray axis (pzBoxShape[0]) is not one of -2 to 2."},
    {293, "KSVPolygonizer: the anisotropy makes a particle too large to tile (without pcaScaling the covariance is the "
          "scale)."},
    {294, "KSVPolygonizer: pcaMinRatio or pcaMaxStretch is 0 or less, so pcaScaling is off: the eigenvalues are the "
          "scales."},
    {295, "KSVPolygonizer: a neighbour count was cut to 16384 (dnMaxNeighbors, pcaMaxNeighbors, "
          "pcaNormalsMinNeighbors, pcaNormalsMaxNeighbors)."},
    {296, "KSVPolygonizer: the PCA normal passes (pcaNormals) were cut to 16."},
    {297, "KSVPolygonizer: the tile size was cut so that a thread's tile grids stay within 512 MiB."},
    {298, "KSVPolygonizer: the liquid filament samples would take longer to draw than pzMaxCoreSeconds allows "
          "(lfDefault.thickness, or an lfp entry's, is too large)."},
    {299, "KSVPolygonizer: the build would take longer than pzMaxCoreSeconds allows, or make too many tiles (lower "
          "pzResolution, the streaks' velocityScale or samplesPerCell, or pzBlurIterations)."},
    {300, "KSVPolygonizer: at this resolution (pzResolution) the build would not fit in the memory record's limit, "
          "or the machine's memory without one."},
    {301, "KSVPolygonizer: the resolution is too fine for the particles' radii (a radius and falloff past 64 tiles or "
          "the coordinate limit)."},
    {302, "KSVPolygonizer: the smoothing iterations of the PCA normals (pcaNormalsParamC) were cut to 256."},
    {303, "KSVPolygonizer: a particle's field would cover over 2^22 tiles (its motion streak too long or sampled too "
          "sparsely for the tile)."},
};

// Size of the dense table: one more than the highest listed code, 303, so the valid indices are 0
// to 303. A new row with code 304 or higher needs this raised as well, or the table build below
// stops compiling.
constexpr int kCodeCount = 304;

// Folds the sparse rows into an array where slot n holds the text for code n, entirely at compile
// time because kTexts is constexpr. Slots that no row names stay null, and that is how ErrorText
// tells a gap from a real message. The loop visits rows in their written order, so a repeated code
// keeps the text of its last row.
constexpr std::array<const char*, kCodeCount> BuildTextTable()
{
    // The empty braces value-initialize all 304 slots to nullptr before any row is stored, so gaps
    // such as codes 3 and 4 are null.
    std::array<const char*, kCodeCount> t{};
    // Indexed store with no bounds check. A code outside 0 to 303 would be undefined behaviour,
    // which a constant expression may not contain, so such a row stops compilation instead of
    // corrupting memory. Example: the row {5, "no data."} fills t[5], while t[3] and t[4] stay
    // null.
    for (const ErrorEntry& e : kErrors) t[e.code] = e.text;
    // Returned by value; the array holds only pointers into the string literals, not the texts
    // themselves.
    return t;
}

// Computed by the compiler and never written afterwards, so every thread reads the same immutable
// table without locking. A lookup costs one range check and one load instead of a scan over about
// three hundred rows.
constexpr std::array<const char*, kCodeCount> kTexts = BuildTextTable();

// Maps any int to a sentence and never returns null, so callers can print the result directly.
// Codes outside the table and codes inside its range that have no row both get the same fallback
// text, so the two cases cannot be told apart from the result.
const char* ErrorText(int code)
{
    // The range test must come before the index, because kTexts[code] with code -1 or 304 would
    // read outside the array. Those codes give null here, and so does any slot the build left
    // null. Example: code 7 gives "illegal parameter value.", code -5 gives null, and code 303
    // gives the last polygonizer sentence.
    const char* t = (code >= 0 && code < kCodeCount) ? kTexts[code] : nullptr;
    // Replaces null with the fallback. Example: code 3 has no row, so its slot is null and the
    // result is "unknown error.", the same as for code 9999.
    return t ? t : "unknown error.";
}

} // namespace

// Looks up the sentence for code, then writes it into buf with snprintf: prefix + "error <code>: "
// + text when withNumber is set, else prefix + text. A null prefix prints as nothing. Example:
// code 7, prefix "io: " and withNumber true give "io: error 7: illegal parameter value."; with
// capacity 10 the same call leaves "io: error", nine characters plus the terminator. An unknown
// code keeps its number in the numbered form, as in "error 3: unknown error.".
char* KSVTools::GetErrorDescription(int code, char* buf, bool withNumber, const char* prefix, int64_t capacity)
{
    // Checked before any write: a null buffer, or a capacity of zero or less, returns null and
    // leaves buf untouched. Callers must therefore test the result and must not read buf after a
    // rejected call.
    if (!buf || capacity <= 0) return nullptr;
    // capacity is known to be positive here, so the cast to size_t cannot turn a negative value
    // into a huge size that snprintf would trust.
    const size_t cap = static_cast<size_t>(capacity);
    // Fetched for both formats. ErrorText never returns null, so the %s below always receives a
    // valid string, even for negative codes.
    const char* text = ErrorText(code);
    // snprintf cuts and terminates a message longer than the buffer.
    if (withNumber)
        std::snprintf(buf, cap, "%serror %d: %s", prefix ? prefix : "", code, text);
    else
        std::snprintf(buf, cap, "%s%s", prefix ? prefix : "", text);
    // Returns the caller's own buffer, not a copy, so the call can be passed straight to printf.
    // The text stays valid until the caller reuses buf.
    return buf;
}
