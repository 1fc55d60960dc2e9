#pragma once
// One placed particle shape: a disc, quad, sphere, box, cylinder, cone or a
// reference to an instance mesh, with its placement, motion and colour. A
// plain aggregate: whoever fills a record sets every field. The class also
// holds the particle cache file functions (static).
#include <cstddef>
#include <cstdint>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVDataTypes.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVVector.h"

class KSVGeometry;

struct KSVParticle
{
    // Values of `shape`; every other value is an unsupported shape.
    enum m_enum_shapes : int
    {
        shapeDisc = 2,       // circle of n corners in the plane y = 0, radius 1
        shapeQuad = 3,       // square -1..1 in x and z, plane y = 0
        shapeSphere = 4,     // unit sphere as rings between two poles
        shapeBox = 5,        // cube -1..1
        shapeCylinder = 6,   // circles of radius 1 at y = -1 and y = +1, both capped
        shapeCone = 8,       // apex (0, 1, 0) over a radius-1 circle at y = -1, base capped
        shapeInstance = 129  // the mesh of `instance` (or *instanceRef)
    };

    // The first four fields have the order and meaning of KSVTransformation's.
    KSVVector3f scale;        // half extent along the local axes (unit shapes span -1..1)
    KSVMatrix3f rotation;     // one row per local axis
    KSVVector3f position;     // centre
    KSVMatrix4f matrix;       // what the mesh builder places with: rows 1-3 rotation rows times scale, row 4 (position, 1)
    KSVVector3f velocity;     // motion vector
    KSVColor4f color;
    int32_t shape;            // m_enum_shapes
    KSVGeometry* instance;    // shapeInstance: the mesh placed (not owned)
    KSVGeometry** instanceRef;  // shapeInstance with a null instance: where the mesh pointer is read (not owned)

    // The placement matrix composed from its parts: row k is rotation row k
    // times scale component k, row 4 is (position, 1), last column (0, 0, 0, 1).
    static KSVMatrix4f ComposeMatrix(const KSVVector3f& scale, const KSVMatrix3f& rotation,
                                     const KSVVector3f& position)
    {
        return KSVMatrix4f{rotation.m0 * scale.x, rotation.m1 * scale.x, rotation.m2 * scale.x, 0.0f,
                           rotation.m3 * scale.y, rotation.m4 * scale.y, rotation.m5 * scale.y, 0.0f,
                           rotation.m6 * scale.z, rotation.m7 * scale.z, rotation.m8 * scale.z, 0.0f,
                           position.x,            position.y,            position.z,            1.0f};
    }

    // The record of the axis-aligned box min..max: a white, unmoving, unrotated
    // box shape whose matrix is the diagonal of its half sizes with its centre
    // as translation.
    static KSVParticle BoxRecord(const KSVVector3f& min, const KSVVector3f& max)
    {
        const KSVVector3f half{(max.x - min.x) / 2.0f, (max.y - min.y) / 2.0f, (max.z - min.z) / 2.0f};
        const KSVVector3f centre{min.x + half.x, min.y + half.y, min.z + half.z};
        const KSVMatrix3f identity{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
        return KSVParticle{half,
                           identity,
                           centre,
                           KSVMatrix4f{half.x, 0.0f, 0.0f, 0.0f, 0.0f, half.y, 0.0f, 0.0f, 0.0f, 0.0f, half.z, 0.0f,
                                       centre.x, centre.y, centre.z, 1.0f},
                           KSVVector3f{0.0f, 0.0f, 0.0f},
                           KSVColor4f{1.0f, 1.0f, 1.0f, 1.0f},
                           shapeBox,
                           nullptr,
                           nullptr};
    }

    // ---- particle cache files ----
    // Channels are parallel arrays: a name, a ksv_enum_dataTypeFormats element
    // type and, for writing, the data and its element count (1: one value for
    // every particle; 0 or less, or an empty name: the channel is skipped).
    // The format follows the extension (see KSVParticleSet: ".geo" and ".bgeo";
    // others read as not found and write nothing).

    // Capacity of the `message` buffers: a caller passing one provides this
    // many bytes. Longer sentences (the list of a file's attributes can be
    // long) are cut, always terminated.
    static constexpr int kMessageCapacity = 1024;
    // Longest name alternative looked up on reading, and longest id name.
    static constexpr int kMaxNameLength = 255;

    // `extension` gets the last '.' of path (null: none). 20 null path, 51 no
    // extension, 54 an extension refused for this direction, else 0.
    static int CheckParticleCacheFileExtension(const char* path, bool forReading, char*& extension);
    // Writes a new file with one attribute per channel; the largest count is
    // the particle count. A failed write leaves the file that was there.
    static int SaveDataAsParticleCacheFile(const char* path, int count, char** names,
                                           const ksv_enum_dataTypeFormats* types, const void** data, const int* counts,
                                           char* message, bool forceCompressed);
    // Reads the named channels (each name a comma-separated list of
    // alternatives; "(non-critical)" marks an optional one) into new arrays
    // charged to `memory`, owned by the caller: *out_dataPointers[i] gets
    // channel i's array, or null when an optional channel is absent.
    static int GetDataFromParticleCacheFile(const char* path, KSVMemory& memory, int count, char** in_dataNames,
                                            const ksv_enum_dataTypeFormats* in_outDataTypes, int& numParticles,
                                            void*** out_dataPointers, char* message);
    // Copies source to destination: unchanged, without the particles whose
    // id bit is set in removeMask (bit id % 8 of byte id / 8; the mask must
    // cover the largest id in the file; negative ids are kept), or with added
    // channels.
    static int ConvertParticleCacheFile(const char* source, const char* destination, const unsigned char* removeMask,
                                        const char* idName, int count, char** names,
                                        const ksv_enum_dataTypeFormats* types, const void** data, const int* counts,
                                        bool forceCompressed);
};

// Code that reads a particle as a transformation relies on the shared prefix.
static_assert(offsetof(KSVParticle, scale) == offsetof(KSVTransformation, scale), "KSVParticle layout");
static_assert(offsetof(KSVParticle, rotation) == offsetof(KSVTransformation, rotation), "KSVParticle layout");
static_assert(offsetof(KSVParticle, position) == offsetof(KSVTransformation, position), "KSVParticle layout");
static_assert(offsetof(KSVParticle, matrix) == offsetof(KSVTransformation, matrix), "KSVParticle layout");
