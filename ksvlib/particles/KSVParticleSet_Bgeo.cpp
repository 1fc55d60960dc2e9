// The classic binary point file (.bgeo): the layout of the ASCII form in
// big-endian binary. Magic "Bgeo", 'V', the version, the eight counts, the
// point dictionary (name, size, type, defaults), then per point x, y, z, w
// and the attribute values; the file ends with the empty extra section.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVParticleSet_Formats.h"

namespace ksvpset {

namespace {

constexpr int32_t kVersion = 5;

inline uint32_t LoadU32(const unsigned char* b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// Big-endian reads from the file through a window of up to 1 MiB; every
// read checks the bytes left first, so a file that lies about a size fails cleanly.
class Reader
{
public:
    Reader(FILE* file, int64_t size)
        : m_file(file),
          m_unread(size),
          m_window(size < 64 ? 64 : (size > (1 << 20) ? size_t(1) << 20 : static_cast<size_t>(size))),
          m_buf(static_cast<unsigned char*>(std::malloc(m_window)))
    {
    }
    ~Reader() { std::free(m_buf); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Ok() const { return m_buf != nullptr; }
    size_t Window() const { return m_window; }
    int64_t Left() const { return static_cast<int64_t>(m_have - m_pos) + m_unread; }

    // At least n (<= Window()) bytes in the window; false when the file ends first.
    bool Ensure(size_t n)
    {
        if (m_have - m_pos >= n) return true;
        std::memmove(m_buf, m_buf + m_pos, m_have - m_pos);
        m_have -= m_pos;
        m_pos = 0;
        const int64_t room = static_cast<int64_t>(m_window - m_have);
        const int64_t want = room < m_unread ? room : m_unread;
        if (want > 0) {
            if (KSVTools::File_fread(m_buf + m_have, 1, want, m_file) != want) {
                m_unread = 0;
                return false;
            }
            m_have += static_cast<size_t>(want);
            m_unread -= want;
        }
        return m_have - m_pos >= n;
    }
    // The next n bytes (after Ensure(n)).
    const unsigned char* Take(size_t n)
    {
        const unsigned char* at = m_buf + m_pos;
        m_pos += n;
        return at;
    }

    bool U32(uint32_t& v)
    {
        if (!Ensure(4)) return false;
        v = LoadU32(Take(4));
        return true;
    }
    bool I32(int32_t& v)
    {
        uint32_t u;
        if (!U32(u)) return false;
        std::memcpy(&v, &u, 4);
        return true;
    }
    bool U16(uint16_t& v)
    {
        if (!Ensure(2)) return false;
        const unsigned char* b = Take(2);
        v = static_cast<uint16_t>((b[0] << 8) | b[1]);
        return true;
    }
    bool Skip(int64_t n)
    {
        for (; n > 0; n -= static_cast<int64_t>(m_window)) {
            const size_t step = n < static_cast<int64_t>(m_window) ? static_cast<size_t>(n) : m_window;
            if (!Ensure(step)) return false;
            Take(step);
        }
        return true;
    }
    // A 16-bit length, or -1 and the 32-bit length after it, then the characters.
    bool String(std::string& s)
    {
        uint16_t u;
        if (!U16(u)) return false;
        int64_t n = static_cast<int16_t>(u);
        if (n == -1) {
            int32_t n32;
            if (!I32(n32)) return false;
            n = n32;
        }
        if (n < 0 || n > Left()) return false;
        s.clear();
        while (n > 0) {
            const size_t step = n < static_cast<int64_t>(m_window) ? static_cast<size_t>(n) : m_window;
            if (!Ensure(step)) return false;
            s.append(reinterpret_cast<const char*>(Take(step)), step);
            n -= static_cast<int64_t>(step);
        }
        return s.find('\0') == std::string::npos;
    }

private:
    FILE* m_file;
    int64_t m_unread;  // file bytes not yet in the window
    size_t m_window;
    unsigned char* m_buf;
    size_t m_have = 0;
    size_t m_pos = 0;
};

// Big-endian writes straight into the writer's buffer.
inline void PutU32(KSVFileWriter& out, uint32_t v)
{
    unsigned char* b = reinterpret_cast<unsigned char*>(out.Reserve(4));
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
    out.Commit(4);
}
inline void PutU16(KSVFileWriter& out, uint16_t v)
{
    unsigned char* b = reinterpret_cast<unsigned char*>(out.Reserve(2));
    b[0] = static_cast<unsigned char>(v >> 8);
    b[1] = static_cast<unsigned char>(v);
    out.Commit(2);
}
inline void PutString(KSVFileWriter& out, const char* s)
{
    const size_t n = std::strlen(s);  // at most 32767: checked by the plan
    PutU16(out, static_cast<uint16_t>(n));
    out.Write(s, n);
}

KSVParticleSet* Parse(Reader& r)
{
    if (!r.Ok() || !r.Ensure(5) || std::memcmp(r.Take(5), "BgeoV", 5) != 0) return nullptr;
    int32_t version, counts[8];
    if (!r.I32(version)) return nullptr;
    for (int k = 0; k < 8; ++k)
        if (!r.I32(counts[k]) || counts[k] < 0) return nullptr;
    const int numPoints = counts[0], numAttributes = counts[4];
    // Every dictionary entry takes at least a 2-byte name length, a size and a type.
    if (!PointsFit(numAttributes, 8, r.Left())) return nullptr;

    KSVParticleSet::m_struct_Attribute position;
    KSVParticleSet* set = NewSetWithPositions(position);
    if (!set) return nullptr;
    auto fail = [&]() -> KSVParticleSet* {
        set->Release();
        return nullptr;
    };

    int64_t components = 0;
    std::string name, text;
    for (int a = 0; a < numAttributes; ++a) {
        uint16_t size;
        int32_t type;
        KSVParticleSet::m_struct_Attribute attr;
        if (!r.String(name) || !r.U16(size) || !r.I32(type) || size < 1 ||
            !AddDictionaryAttribute(*set, name.c_str(), size, type, attr))
            return fail();
        if (type == dictIndex) {
            int32_t numStrings;
            if (!r.I32(numStrings) || !PointsFit(numStrings, 2, r.Left())) return fail();
            for (int s = 0; s < numStrings; ++s)
                if (!r.String(text) || set->AppendIndexedString(attr, text.c_str()) != s)
                    return fail();
        } else {
            if (!r.Skip(4 * static_cast<int64_t>(size))) return fail();  // default values
        }
        components += size;
    }

    const int64_t pointBytes = 16 + 4 * components;
    if (!PointsFit(numPoints, pointBytes, r.Left())) return fail();
    if (set->AddParticles(numPoints) != 0) return fail();
    const int total = set->NumAttributes();
    std::unique_ptr<KSVParticleSet::m_struct_Attribute[]> attrs(new (std::nothrow) KSVParticleSet::m_struct_Attribute[total]);
    if (!attrs) return fail();
    for (int a = 0; a < total; ++a) set->AttributeInfo(a, attrs[a]);
    // Every value is a 32-bit word, float or integer alike: swap the bytes into
    // place. The size check above makes the file long enough; a read error
    // (or a file that shrank) still fails.
    const bool wholePoints = pointBytes <= static_cast<int64_t>(r.Window());
    for (int i = 0; i < numPoints; ++i) {
        const KSVParticleSet::ParticleIndex at = static_cast<KSVParticleSet::ParticleIndex>(i);
        if (wholePoints) {
            if (!r.Ensure(static_cast<size_t>(pointBytes))) return fail();
            const unsigned char* b = r.Take(static_cast<size_t>(pointBytes));
            uint32_t* xyz = set->DataWrite<uint32_t>(position, at);
            xyz[0] = LoadU32(b);
            xyz[1] = LoadU32(b + 4);
            xyz[2] = LoadU32(b + 8);
            b += 16;  // w is not applied
            for (int a = 1; a < total; ++a) {
                uint32_t* v = set->DataWrite<uint32_t>(attrs[a], at);
                for (int k = 0; k < attrs[a].count; ++k, b += 4) v[k] = LoadU32(b);
            }
            continue;
        }
        uint32_t* xyz = set->DataWrite<uint32_t>(position, at);
        uint32_t w;
        if (!r.U32(xyz[0]) || !r.U32(xyz[1]) || !r.U32(xyz[2]) || !r.U32(w)) return fail();
        for (int a = 1; a < total; ++a) {
            uint32_t* v = set->DataWrite<uint32_t>(attrs[a], at);
            for (int k = 0; k < attrs[a].count; ++k)
                if (!r.U32(v[k])) return fail();
        }
    }
    return set;
}

}  // namespace

KSVParticleSet* ReadBgeo(FILE* file, int64_t size)
{
    Reader r(file, size);
    return Parse(r);
}

bool WriteBgeo(KSVFileWriter& out, const KSVParticleSet& set)
{
    Plan plan;
    if (!MakePlan(set, plan)) return false;
    const int n = set.NumParticles();
    out.Write("BgeoV", 5);
    PutU32(out, kVersion);
    const int32_t counts[8] = {n, 0, 0, 0, plan.numDictionary, 0, 0, 0};
    for (int32_t c : counts) PutU32(out, static_cast<uint32_t>(c));

    const int total = set.NumAttributes();
    std::unique_ptr<KSVParticleSet::m_struct_Attribute[]> attrs(new (std::nothrow) KSVParticleSet::m_struct_Attribute[total]);
    if (!attrs) return false;
    for (int a = 0; a < total; ++a) set.AttributeInfo(a, attrs[a]);
    for (int a = 0; a < total; ++a) {
        if (a == plan.position) continue;
        const KSVParticleSet::m_struct_Attribute& attr = attrs[a];
        const DictionaryType type = DictionaryTypeOf(attr);
        PutString(out, attr.name);
        PutU16(out, static_cast<uint16_t>(attr.count));
        PutU32(out, static_cast<uint32_t>(type));
        if (type == dictIndex) {
            PutU32(out, static_cast<uint32_t>(set.NumIndexedStrings(attr)));
            for (int s = 0; s < set.NumIndexedStrings(attr); ++s) PutString(out, set.IndexedString(attr, s));
        } else {
            for (int k = 0; k < attr.count; ++k) PutU32(out, 0);
        }
    }

    static const uint32_t kOrigin[3] = {0, 0, 0};
    const uint32_t kOne = 0x3F800000u;  // w = 1.0f
    for (int i = 0; i < n; ++i) {
        const KSVParticleSet::ParticleIndex at = static_cast<KSVParticleSet::ParticleIndex>(i);
        const uint32_t* xyz = plan.position >= 0 ? set.Data<uint32_t>(attrs[plan.position], at) : kOrigin;
        PutU32(out, xyz[0]);
        PutU32(out, xyz[1]);
        PutU32(out, xyz[2]);
        PutU32(out, kOne);
        for (int a = 0; a < total; ++a) {
            if (a == plan.position) continue;
            const uint32_t* v = set.Data<uint32_t>(attrs[a], at);
            for (int k = 0; k < attrs[a].count; ++k) PutU32(out, v[k]);
        }
    }
    // The extra section: begin and end markers, nothing between.
    const unsigned char extra[2] = {0x00, 0xFF};
    out.Write(extra, 2);
    return out.Ok();
}

}  // namespace ksvpset
