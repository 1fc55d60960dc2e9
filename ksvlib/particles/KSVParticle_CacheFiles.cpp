// KSVParticle: particle cache files read, written and rewritten through
// KSVParticleSet. The library moves particle data as typed parallel arrays;
// here they become named attributes and back.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVParticle.h"
#include "ksvlib/particles/KSVParticleSet.h"

namespace {

// Short names for the set's attribute record and particle index.
typedef KSVParticleSet::m_struct_Attribute Attr;
typedef KSVParticleSet::ParticleIndex Index;

// A marker inside a requested name that makes that alternative optional. For example,
// "vel(non-critical)" asks for "vel" and accepts its absence.
const char kNonCritical[] = "(non-critical)";

// The caller's message buffer: kMessageCapacity bytes when given, always
// terminated, texts cut at its end.
class Message
{
public:
    explicit Message(char* buffer) : m_buf(buffer)
    {
        // With no buffer, every Add does nothing. Otherwise the buffer starts empty.
        if (m_buf) m_buf[0] = '\0';
    }
    __attribute__((format(printf, 2, 3))) void Add(const char* fmt, ...)
    {
        if (!m_buf) return;
        const size_t used = std::strlen(m_buf);
        // Once only the terminator still fits, further texts are dropped.
        if (used + 1 >= static_cast<size_t>(KSVParticle::kMessageCapacity)) return;
        va_list args;
        va_start(args, fmt);
        // vsnprintf writes at most the space left, terminator included. For example, with used =
        // 10 it writes at most kMessageCapacity - 10 bytes, so the buffer stays terminated.
        std::vsnprintf(m_buf + used, KSVParticle::kMessageCapacity - used, fmt, args);
        va_end(args);
    }

private:
    char* m_buf;
};

// The extension part shown in messages.
const char* ShownExtension(const char* extension) { return extension ? extension : "(none)"; }

// Something is at the path (asked without opening it: a pipe would block).
bool Exists(const char* path) { return KSVTools::FolderExists(path); }

bool Write(const char* path, const KSVParticleSet& set, bool forceCompressed)
{
    // Success needs both the writer's result and something at the path afterwards.
    return KSVParticleSet::Write(path, set, forceCompressed) && Exists(path);
}

// The attribute a channel of this element type is written as; false for a
// type outside the table.
bool AttributeShape(ksv_enum_dataTypeFormats type, KSVParticleSet::m_enum_attributeTypes& t, int& components)
{
    // Vectors of floats or halves become 3-component vectors, colors 4 floats, half/float/double
    // scalars one float, and 8- and 32-bit integers one int.
    switch (type) {
    case ksv_dataTypeVector3f:
    case ksv_dataTypeVector3h: t = KSVParticleSet::typeVector; components = 3; return true;
    case ksv_dataTypeColor4f:
    case ksv_dataTypeColor4h: t = KSVParticleSet::typeFloat; components = 4; return true;
    case ksv_dataTypeHalf:
    case ksv_dataTypeFloat:
    case ksv_dataTypeDouble: t = KSVParticleSet::typeFloat; components = 1; return true;
    case ksv_dataTypeInt8:
    case ksv_dataTypeUInt8:
    case ksv_dataTypeInt32:
    case ksv_dataTypeUInt32: t = KSVParticleSet::typeInt; components = 1; return true;
    default: return false;
    }
}

// Element k of a channel as the attribute's components.
void StoreElement(ksv_enum_dataTypeFormats type, const void* data, int64_t k, uint32_t* out)
{
    // Byte offsets use each element's size: 12 and 16 for float vectors and colors, 2 per half
    // component, 1 for 8-bit and 8 for double.
    const unsigned char* base = static_cast<const unsigned char*>(data);
    switch (type) {
    case ksv_dataTypeVector3f: std::memcpy(out, base + 12 * k, 12); break;
    case ksv_dataTypeColor4f: std::memcpy(out, base + 16 * k, 16); break;
    case ksv_dataTypeVector3h:
    case ksv_dataTypeColor4h:
    case ksv_dataTypeHalf: {
        const int n = type == ksv_dataTypeVector3h ? 3 : (type == ksv_dataTypeColor4h ? 4 : 1);
        for (int c = 0; c < n; ++c) {
            uint16_t bits;
            // For example, a Vector3h element k = 2 reads its halves at byte 2*(3*2+c), that is
            // bytes 12, 14 and 16.
            std::memcpy(&bits, base + 2 * (n * k + c), 2);
            const float f = KSVHalf::FromBits(bits).ToFloat();
            std::memcpy(out + c, &f, 4);
        }
        break;
    }
    case ksv_dataTypeInt8: {
        // Signed bytes are sign-extended, so -1 stays -1 as int32. Unsigned bytes are
        // zero-extended below.
        const int32_t v = static_cast<const int8_t*>(data)[k];
        std::memcpy(out, &v, 4);
        break;
    }
    case ksv_dataTypeUInt8: *out = base[k]; break;
    case ksv_dataTypeDouble: {
        double d;
        std::memcpy(&d, base + 8 * k, 8);
        // Doubles are narrowed to float, since the attribute holds floats.
        const float f = static_cast<float>(d);
        std::memcpy(out, &f, 4);
        break;
    }
    default: std::memcpy(out, base + 4 * k, 4); break;  // 32-bit integers and floats as they are
    }
}

// Adds one channel as an attribute and fills it for every particle. 0, or
// -1 for an element type outside the table, -2 when the attribute cannot be added.
int AddChannel(KSVParticleSet& set, const char* name, ksv_enum_dataTypeFormats type, const void* data, int count)
{
    KSVParticleSet::m_enum_attributeTypes t;
    int components = 0;
    // The type is checked first, so an unsupported channel adds no attribute.
    if (!AttributeShape(type, t, components)) return -1;
    Attr attr;
    if (!set.AddAttribute(name, t, components, attr)) return -2;
    const int n = set.NumParticles();
    for (int j = 0; j < n; ++j)
        StoreElement(type, data, count == 1 ? 0 : j, set.DataWrite<uint32_t>(attr, static_cast<Index>(j)));
    return 0;
}

// Channel k is written: a count above 0 and a non-empty name.
bool Written(char** names, const int* counts, int k) { return counts[k] > 0 && names[k][0] != '\0'; }

// The first channel whose name a later channel repeats (case-sensitive), or -1.
int RepeatedName(char** names, const int* counts, int count)
{
    // Only written channels are compared against, but j covers every later channel. For example,
    // names {"a","b","a"} give 0.
    for (int i = 0; i < count; ++i) {
        if (!Written(names, counts, i)) continue;
        for (int j = i + 1; j < count; ++j)
            if (std::strcmp(names[i], names[j]) == 0) return i;
    }
    return -1;
}

// Reads the values of a taken attribute into a new array of the requested
// type: 0, 10 (the array could not be allocated), 16 (no conversion; the
// array stays with the caller).
int ConvertChannel(const KSVParticleSet& set, const Attr& attr, ksv_enum_dataTypeFormats type, KSVMemory& memory,
                   const Index* indices, void** out)
{
    const int n = set.NumParticles();
    const int size = KSVTools::GetDataSize(type);
    // A type with no known size allocates nothing.
    if (size <= 0) return ksverr::kUnsupportedDataType;
    *out = ksvmem::Malloc(memory, static_cast<int64_t>(n) * size);
    if (!*out) return ksverr::kMemory;
    switch (type) {
    case ksv_dataTypeVector3f:
        // Vector3f needs exactly 3 components.
        if (attr.count != 3) break;
        set.DataAsFloat(attr, n, indices, true, static_cast<float*>(*out));
        return 0;
    case ksv_dataTypeColor4f: {
        if (attr.count != 3 && attr.count != 4) break;
        float* f = static_cast<float*>(*out);
        set.DataAsFloat(attr, n, indices, true, f);
        if (attr.count == 3)
            for (int64_t j = n - 1; j >= 0; --j) {  // from the back: spreading in place
                f[4 * j + 3] = 1.0f;
                f[4 * j + 2] = f[3 * j + 2];
                f[4 * j + 1] = f[3 * j + 1];
                f[4 * j + 0] = f[3 * j + 0];
            }
        return 0;
    }
    case ksv_dataTypeInt32:
    case ksv_dataTypeUInt32: {
        // Integer output takes only single-component int attributes; unsigned output gets the same
        // 32 bits.
        if (attr.type != KSVParticleSet::typeInt || attr.count != 1) break;
        int32_t* v = static_cast<int32_t*>(*out);
        for (int j = 0; j < n; ++j) v[j] = *set.Data<int32_t>(attr, static_cast<Index>(j));
        return 0;
    }
    case ksv_dataTypeFloat:
        // One component is needed; float and int attributes both go through DataAsFloat.
        if (attr.count != 1) break;
        set.DataAsFloat(attr, n, indices, true, static_cast<float*>(*out));
        return 0;
    default: break;
    }
    // Every break lands here with the array still allocated in *out.
    return ksverr::kUnsupportedDataType;
}

bool Usable(const Attr& a)
{
    // Accepts 3-component vectors and float or int attributes of any count. Indexed strings and
    // every other type are refused before conversion.
    return (a.type == KSVParticleSet::typeVector && a.count == 3) ||
           ((a.type == KSVParticleSet::typeFloat || a.type == KSVParticleSet::typeInt) && a.count >= 1);
}

}  // namespace

int KSVParticle::CheckParticleCacheFileExtension(const char* path, bool forReading, char*& extension)
{
    // Cleared first, so a null path also leaves the caller a null extension.
    extension = nullptr;
    if (!path) return ksverr::kNullPointer;
    // The last dot of the whole path: "dir.v2/file" gives ".v2/file". The pointer points into
    // path.
    extension = const_cast<char*>(std::strrchr(path, '.'));
    if (!extension) return ksverr::kUnknownExtension;
    static const char* const kNotRead[] = {".icecache", ".pda", ".pdb", ".pdc", ".rib", ".prt"};
    static const char* const kNotWritten[] = {".bhclassic", ".hclassic", ".mc", ".icecache", ".pda",
                                              ".pdb",       ".pdc",      ".prt", ".pts"};
    const char* const* list = forReading ? kNotRead : kNotWritten;
    // 6 and 9 are the lengths of the two lists.
    const int n = forReading ? 6 : 9;
    for (int i = 0; i < n; ++i)
        if (KSVTools::char_stricmp(extension, list[i]) == 0) return ksverr::kFormatNotImplemented;
    return 0;
}

int KSVParticle::SaveDataAsParticleCacheFile(const char* path, int count, char** names,
                                             const ksv_enum_dataTypeFormats* types, const void** data,
                                             const int* counts, char* message, bool forceCompressed)
{
    Message msg(message);
    if (!path || !names || !types || !data || !counts || count <= 0) return ksverr::kNullPointer;
    for (int i = 0; i < count; ++i)
        if (!names[i] || (!data[i] && counts[i] >= 1)) return ksverr::kNullPointer;

    char* extension = nullptr;
    if (int rc = CheckParticleCacheFileExtension(path, false, extension)) {
        msg.Add("the particle file format \"%s\" is not valid.", ShownExtension(extension));
        return rc;
    }
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (counts[i] > n) n = counts[i];
    if (n <= 0) {
        msg.Add("no particles contained in data.");
        return -1;
    }
    for (int i = 0; i < count; ++i)
        if (Written(names, counts, i) && counts[i] >= 2 && counts[i] != n) {
            msg.Add("the data \"%s\" has the wrong count.", names[i]);
            return -1;
        }
    // Repeated names are refused before anything is built.
    const int repeated = RepeatedName(names, counts, count);
    if (repeated >= 0) {
        msg.Add("the data \"%s\" is specified more than once.", names[repeated]);
        return -1;
    }

    KSVParticleSet* set = KSVParticleSet::Create();
    if (!set) {
        msg.Add("Partio::create() failed.");
        return -1;
    }
    // AddParticles returns 0 on success.
    int rc = set->AddParticles(n) == 0 ? 0 : -1;
    if (rc) msg.Add("the particle set cannot hold %d particles.", n);
    // The loop stops at the first channel that fails.
    for (int i = 0; i < count && rc == 0; ++i) {
        if (!Written(names, counts, i)) continue;
        // "PointPosition" in any case is stored as "position", the name the classic formats read
        // as positions.
        const char* name = KSVTools::char_stricmp(names[i], "PointPosition") == 0 ? "position" : names[i];
        const int added = AddChannel(*set, name, types[i], data[i], counts[i]);
        if (added == -1) {
            msg.Add("the data \"%s\" has an unsupported data type.", names[i]);
            rc = -1;
        } else if (added == -2) {
            msg.Add("the data \"%s\" cannot be added (attribute \"%s\").", names[i], name);
            rc = -1;
        }
    }
    // The file is written only when every channel was added.
    if (rc == 0 && !Write(path, *set, forceCompressed)) {
        msg.Add("Partio::write() failed.");
        rc = ksverr::kWriteError;
    }
    // The set is released on every path once it was created.
    set->Release();
    return rc;
}

int KSVParticle::GetDataFromParticleCacheFile(const char* path, KSVMemory& memory, int count, char** names,
                                              const ksv_enum_dataTypeFormats* types, int& numParticles,
                                              void*** outputs, char* message)
{
    Message msg(message);
    numParticles = 0;
    // count < 1 succeeds before any check, with numParticles 0.
    if (count < 1) return 0;
    if (!path) return ksverr::kNullPointer;
    if (!outputs) {
        msg.Add("out_dataPointers is equal NULL.");
        return ksverr::kIllegalParameter;
    }
    for (int i = 0; i < count; ++i) {
        if (!outputs[i]) {
            msg.Add("out_dataPointers[%d] is equal NULL.", i);
            return ksverr::kIllegalParameter;
        }
        *outputs[i] = nullptr;
    }
    if (!names) {
        msg.Add("in_dataNames is equal NULL.");
        return ksverr::kIllegalParameter;
    }
    for (int i = 0; i < count; ++i)
        if (!names[i]) {
            msg.Add("in_dataNames[%d] is equal NULL.", i);
            return ksverr::kIllegalParameter;
        }
    if (!types) {
        msg.Add("in_outDataTypes is equal NULL.");
        return ksverr::kIllegalParameter;
    }
    char* extension = nullptr;
    if (int rc = CheckParticleCacheFileExtension(path, true, extension)) {
        msg.Add("the particle file format \"%s\" is not valid.", ShownExtension(extension));
        return rc;
    }

    KSVParticleSet* set = KSVParticleSet::Read(path);
    if (!set) {
        // Read gives null both for a missing file and for an unreadable one; Exists tells the two
        // apart in the message.
        msg.Add(Exists(path) ? "possibly unsupported file format." : "possibly wrong filename (i.e. file not found).");
        return ksverr::kCannotFindFile;
    }
    const int n = set->NumParticles();
    numParticles = n;
    // A file without particles succeeds, leaving every output null.
    if (n <= 0) {
        set->Release();
        return 0;
    }
    Index* indices = ksvmem::Alloc<Index>(memory, n);
    if (!indices) {
        set->Release();
        return ksverr::kMemory;
    }
    // An identity list 0..n-1, passed to each conversion.
    for (int j = 0; j < n; ++j) indices[j] = static_cast<Index>(j);

    int rc = 0;
    // One comma-separated alternative plus its terminator.
    char alternative[kMaxNameLength + 1];
    for (int i = 0; i < count && rc == 0; ++i) {
        // The first alternative the file has; optional ones may be missing.
        Attr attr;
        bool found = false;
        // Alternatives are tried left to right, and the first one found wins. A missing
        // alternative that is not optional ends the search with an error, so "v(non-critical),vel"
        // tries v and then vel.
        for (const char* at = names[i]; !found && rc == 0;) {
            const char* comma = std::strchr(at, ',');
            const size_t length = comma ? static_cast<size_t>(comma - at) : std::strlen(at);
            if (length > static_cast<size_t>(kMaxNameLength)) {
                // Only the first 40 characters of an overlong name are shown.
                msg.Add("the data name \"%.40s...\" is longer than %d characters.", at, kMaxNameLength);
                rc = ksverr::kIllegalParameter;
                break;
            }
            std::memcpy(alternative, at, length);
            alternative[length] = '\0';
            char* marker = std::strstr(alternative, kNonCritical);
            // An empty alternative, as in a trailing comma, also counts as optional.
            const bool optional = marker != nullptr || length == 0;
            // Cuts the name at the marker, dropping everything after it: "vel(non-critical)" looks
            // up "vel".
            if (marker) *marker = '\0';
            // An empty name is never looked up.
            if (alternative[0] && set->AttributeInfo(alternative, attr)) {
                found = true;
            } else if (!optional) {
                msg.Add("could not find data \"%s\". Available attributes:", alternative);
                // Lists every attribute of the file; Message cuts the list at its capacity.
                for (int a = 0; a < set->NumAttributes(); ++a) {
                    Attr other;
                    set->AttributeInfo(a, other);
                    msg.Add(" \"%s\"", other.name);
                }
                rc = ksverr::kNameNotFound;
            }
            if (!comma) break;
            at = comma + 1;
        }
        // After an error, or when only optional alternatives were missing, the channel is skipped
        // and its output stays null.
        if (rc || !found) continue;
        if (!Usable(attr)) {
            msg.Add("data \"%s\" has unsupported or corrupt type.", attr.name);
            rc = ksverr::kUnsupportedDataType;
            // break ends the loop at once; the rc check would also stop the next pass.
            break;
        }
        // A nonzero result stops the loop at its next check.
        rc = ConvertChannel(*set, attr, types[i], memory, indices, outputs[i]);
        if (rc == ksverr::kUnsupportedDataType)
            msg.Add("the source data \"%s\" cannot be converted into the destination data.", attr.name);
    }
    // Only the index list is freed here; the converted arrays belong to the caller.
    ksvmem::Free(memory, indices);
    set->Release();
    return rc;
}

int KSVParticle::ConvertParticleCacheFile(const char* source, const char* destination,
                                          const unsigned char* removeMask, const char* idName, int count,
                                          char** names, const ksv_enum_dataTypeFormats* types, const void** data,
                                          const int* counts, bool forceCompressed)
{
    if (!source || !destination) return ksverr::kNullPointer;
    if (count >= 1) {
        if (!names || !types || !data || !counts) return ksverr::kNullPointer;
        // Removing particles and adding channels cannot be combined in one call.
        if (removeMask) return ksverr::kIllegalCombination;
        for (int i = 0; i < count; ++i)
            if (!names[i] || (!data[i] && counts[i] >= 1)) return ksverr::kNullPointer;
    }
    char* extension = nullptr;
    if (int rc = CheckParticleCacheFileExtension(source, true, extension)) return rc;
    // The source is checked as a read format and the destination as a write format.
    if (int rc = CheckParticleCacheFileExtension(destination, false, extension)) return rc;
    KSVParticleSet* set = KSVParticleSet::Read(source);
    if (!set) return ksverr::kCannotOpenFile;

    struct Release
    {
        KSVParticleSet* s;
        ~Release()
        {
            if (s) s->Release();
        }
    } owned{set};
    auto writeOrFail = [&](const KSVParticleSet& s) { return Write(destination, s, forceCompressed) ? 0 : ksverr::kCannotWriteFile; };
    // Without a mask or channels, the set is only written again, in the destination's format.
    if (!removeMask && count < 1) return writeOrFail(*set);

    const int n = set->NumParticles();
    if (removeMask) {
        const char* id = idName ? idName : "id";
        // The id name may be no longer than kMaxNameLength.
        if (std::strlen(id) > static_cast<size_t>(kMaxNameLength)) return ksverr::kIllegalParameter;
        Attr idAttr;
        if (!set->AttributeInfo(id, idAttr)) return ksverr::kNoParticleIds;
        // Ids must be single 32-bit ints.
        if (idAttr.type != KSVParticleSet::typeInt || idAttr.count != 1) return ksverr::kUnsupportedDataType;
        // At least 1 byte is requested, so n = 0 does not count as a memory failure.
        unsigned char* removed = static_cast<unsigned char*>(std::calloc(n > 0 ? n : 1, 1));
        if (!removed) return ksverr::kMemory;
        int numRemoved = 0;
        for (int j = 0; j < n; ++j) {
            const int32_t v = *set->Data<int32_t>(idAttr, static_cast<Index>(j));
            // Negative ids name no bit of the mask: such particles are kept.
            removed[j] = v >= 0 && (removeMask[v / 8] >> (v % 8)) & 1;
            numRemoved += removed[j];
        }
        int rc = 0;
        if (n == 0 || numRemoved == 0) {
            // When nothing is removed, the source set is written unchanged.
            rc = writeOrFail(*set);
        } else {
            KSVParticleSet* kept = KSVParticleSet::Create();
            const int left = n - numRemoved;
            // If kept is null, rc is -1 and the loops below never touch it.
            if (!kept || kept->AddParticles(left) != 0 || kept->NumParticles() != left) rc = -1;
            for (int a = 0; a < set->NumAttributes() && rc == 0; ++a) {
                Attr from, to;
                set->AttributeInfo(a, from);
                // Attributes are added in the same order, so index a names the same attribute in
                // both sets.
                if (!kept->AddAttribute(from.name, from.type, from.count, to)) rc = -1;
            }
            // When every particle is removed, no values are copied and the set is written with its
            // attributes and no particles.
            for (int a = 0; a < set->NumAttributes() && rc == 0 && left > 0; ++a) {
                Attr from, to;
                set->AttributeInfo(a, from);
                kept->AttributeInfo(a, to);
                if (from.type != to.type || from.count != to.count) rc = -1;
                else if (from.type == KSVParticleSet::typeNone || from.type == KSVParticleSet::typeIndexedString)
                    rc = ksverr::kUnsupportedDataType;
                // k moves only past kept particles, so the values are compacted. With removed
                // {0,1,0}, particle 0 goes to 0 and particle 2 to 1.
                for (int j = 0, k = 0; j < n && rc == 0; ++j) {
                    if (removed[j]) continue;
                    std::memcpy(kept->DataWrite<uint32_t>(to, static_cast<Index>(k++)),
                                set->Data<uint32_t>(from, static_cast<Index>(j)), static_cast<size_t>(from.count) * 4u);
                }
            }
            if (rc == 0) rc = writeOrFail(*kept);
            // kept is released whether or not it was written.
            if (kept) kept->Release();
        }
        std::free(removed);
        return rc;
    }

    // Added channels: one value for all particles or one per particle, names new to the file.
    for (int i = 0; i < count; ++i) {
        if (!Written(names, counts, i)) continue;
        Attr existing;
        // An added channel must have a count of 1 or n and a name the file does not hold yet.
        // "PointPosition" is not renamed here.
        if ((counts[i] != 1 && counts[i] != n) || set->AttributeInfo(names[i], existing)) return -1;
    }
    if (RepeatedName(names, counts, count) >= 0) return -1;
    for (int i = 0; i < count; ++i)
        if (Written(names, counts, i) && AddChannel(*set, names[i], types[i], data[i], counts[i]) != 0) return -1;
    // The source set, with its added channels, is written to the destination.
    return writeOrFail(*set);
}
