// KSVParticleSet: attribute storage, and the choice of file format by extension.
#include "ksvlib/particles/KSVParticleSet.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <unordered_map>

#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVParticleSet_Formats.h"

namespace {

// The formats by extension; null when there is none for it.
const ksvpset::Format* FormatOf(const char* path)
{
    static const ksvpset::Format formats[] = {
        {".geo", ksvpset::ReadGeo, ksvpset::WriteGeo},
        {".bgeo", ksvpset::ReadBgeo, ksvpset::WriteBgeo},
    };
    const char* dot = path ? std::strrchr(path, '.') : nullptr;
    if (!dot) return nullptr;
    for (const ksvpset::Format& f : formats)
        if (KSVTools::char_stricmp(dot, f.extension) == 0) return &f;
    return nullptr;
}

// Room for one more entry in a list of `count`: lists grow by doubling (their
// capacity is the next power of two), so a file's long dictionary or string
// table is not copied over and over.
template <typename T>
bool GrowList(T*& list, int count)
{
    if (count & (count - 1)) return true;  // below the next power of two
    T* grown = static_cast<T*>(std::realloc(list, sizeof(T) * (count == 0 ? 1 : 2 * static_cast<size_t>(count))));
    if (!grown) return false;
    list = grown;
    return true;
}

}  // namespace

// Attribute names (table -1) and the strings of each INDEXEDSTR attribute
// (table = its index) by text: a file's dictionary and string tables are
// checked for repeats in linear time. The texts are the set's own copies.
struct KSVParticleSet::Lookup
{
    struct Key
    {
        int table;
        std::string_view text;
        bool operator==(const Key& o) const { return table == o.table && text == o.text; }
    };
    struct Hash
    {
        size_t operator()(const Key& k) const
        {
            return std::hash<std::string_view>()(k.text) ^ (static_cast<size_t>(k.table + 1) * 0x9E3779B97F4A7C15ull);
        }
    };
    std::unordered_map<Key, int, Hash> index;

    int Find(int table, const char* text) const
    {
        const auto it = index.find(Key{table, text});
        return it == index.end() ? -1 : it->second;
    }
    bool Insert(int table, const char* text, int value)
    {
        try {
            index.emplace(Key{table, text}, value);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
};

KSVParticleSet* KSVParticleSet::Create() { return new (std::nothrow) KSVParticleSet(); }

void KSVParticleSet::Release() { delete this; }

KSVParticleSet::~KSVParticleSet()
{
    for (int a = 0; a < m_numAttributes; ++a) {
        Attribute& at = m_attributes[a];
        for (int s = 0; s < at.numStrings; ++s) std::free(at.strings[s]);
        std::free(at.strings);
        std::free(at.values);
        std::free(at.name);
    }
    std::free(m_attributes);
    delete m_lookup;
}

KSVParticleSet* KSVParticleSet::Read(const char* path)
{
    const ksvpset::Format* format = FormatOf(path);
    // Only regular files: a named pipe would block the open until someone writes to it.
    if (!format || !KSVTools::FileIsRegular(path)) return nullptr;
    FILE* f = KSVTools::File_fopen(path, "rb");
    if (!f) return nullptr;
    KSVParticleSet* set = nullptr;
    int64_t size = -1;
    if (KSVTools::File_fseek(f, 0, SEEK_END) == 0 && (size = KSVTools::File_ftell(f)) >= 0 &&
        KSVTools::File_fseek(f, 0, SEEK_SET) == 0)
        set = format->read(f, size);
    std::fclose(f);
    return set;
}

bool KSVParticleSet::Write(const char* path, const KSVParticleSet& set, bool forceCompressed)
{
    const ksvpset::Format* format = FormatOf(path);
    if (!format || forceCompressed) return false;
    KSVFileWriter* w = new (std::nothrow) KSVFileWriter();  // a 64 KiB buffer: not on the stack
    if (!w) return false;
    bool ok = w->Open(path) && format->write(*w, set);
    ok = ok ? w->Close() : (w->Discard(), false);
    delete w;
    return ok;
}

bool KSVParticleSet::AttributeInfo(const char* name, m_struct_Attribute& out) const
{
    return name && m_lookup && AttributeInfo(m_lookup->Find(-1, name), out);
}

bool KSVParticleSet::AttributeInfo(int index, m_struct_Attribute& out) const
{
    if (index < 0 || index >= m_numAttributes) return false;
    const Attribute& at = m_attributes[index];
    out.type = at.type;
    out.count = at.count;
    out.name = at.name;
    out.attributeIndex = index;
    return true;
}

bool KSVParticleSet::Valid(const m_struct_Attribute& a) const
{
    return a.attributeIndex >= 0 && a.attributeIndex < m_numAttributes &&
           m_attributes[a.attributeIndex].count == a.count && m_attributes[a.attributeIndex].type == a.type;
}

bool KSVParticleSet::Reserve(int64_t particles)
{
    if (particles <= m_capacity) return true;
    // The first block is exact: a reader asks once for the count its file
    // holds, and a file of one point must not cost a thousand.
    int64_t grown = m_capacity == 0 ? particles : (m_capacity < 1024 ? 1024 : m_capacity + m_capacity / 2);
    if (grown < particles) grown = particles;
    for (int a = 0; a < m_numAttributes; ++a) {
        Attribute& at = m_attributes[a];
        const uint64_t bytes = static_cast<uint64_t>(grown) * static_cast<uint64_t>(at.count) * 4u;
        void* p = std::realloc(at.values, static_cast<size_t>(bytes));
        if (!p) return false;  // earlier attributes keep their larger blocks: harmless
        at.values = static_cast<uint32_t*>(p);
    }
    m_capacity = grown;
    return true;
}

bool KSVParticleSet::AddAttribute(const char* name, m_enum_attributeTypes type, int count, m_struct_Attribute& out)
{
    if (!name || !*name || count < 1 || count > kMaxComponents || type < typeVector || type > typeIndexedString)
        return false;
    m_struct_Attribute existing;
    if (AttributeInfo(name, existing)) return false;
    const size_t nameLength = std::strlen(name);
    char* copy = static_cast<char*>(std::malloc(nameLength + 1));
    // Nothing for an empty set: the first Reserve allocates every attribute,
    // so a file's dictionary costs no memory before its points are checked.
    uint32_t* values = m_capacity > 0 ? static_cast<uint32_t*>(std::calloc(static_cast<size_t>(m_capacity),
                                                                           static_cast<size_t>(count) * 4u))
                                      : nullptr;
    const bool listed = GrowList(m_attributes, m_numAttributes);
    if (!m_lookup) m_lookup = new (std::nothrow) Lookup();
    if (copy) std::memcpy(copy, name, nameLength + 1);
    if (!copy || (m_capacity > 0 && !values) || !listed || !m_lookup || !m_lookup->Insert(-1, copy, m_numAttributes)) {
        std::free(copy);
        std::free(values);
        return false;
    }
    m_attributes[m_numAttributes] = Attribute{copy, type, count, values, nullptr, 0};
    ++m_numAttributes;
    return AttributeInfo(m_numAttributes - 1, out);
}

int KSVParticleSet::AddParticles(int n)
{
    if (n < 0 || static_cast<int64_t>(m_numParticles) + n > INT_MAX) return -1;
    const int first = m_numParticles;
    if (n == 0) return first;  // the blocks may not exist yet
    if (!Reserve(static_cast<int64_t>(first) + n)) return -1;
    for (int a = 0; a < m_numAttributes; ++a) {
        Attribute& at = m_attributes[a];
        std::memset(at.values + static_cast<int64_t>(first) * at.count, 0, static_cast<size_t>(n) * at.count * 4u);
    }
    m_numParticles += n;
    return first;
}

void* KSVParticleSet::Address(const m_struct_Attribute& a, ParticleIndex particle)
{
    if (!Valid(a) || particle >= static_cast<ParticleIndex>(m_numParticles)) return nullptr;
    const Attribute& at = m_attributes[a.attributeIndex];
    return at.values + particle * static_cast<ParticleIndex>(at.count);
}

bool KSVParticleSet::DataAsFloat(const m_struct_Attribute& a, int indexCount, const ParticleIndex* indices, bool,
                                 float* values) const
{
    if (!Valid(a) || indexCount < 0 || (indexCount > 0 && (!indices || !values))) return false;
    for (int i = 0; i < indexCount; ++i)
        if (indices[i] >= static_cast<ParticleIndex>(m_numParticles)) return false;
    const Attribute& at = m_attributes[a.attributeIndex];
    const bool ints = at.type == typeInt || at.type == typeIndexedString;
    for (int i = 0; i < indexCount; ++i) {
        const uint32_t* src = at.values + indices[i] * static_cast<ParticleIndex>(at.count);
        float* dst = values + static_cast<int64_t>(i) * at.count;
        if (ints) {
            for (int k = 0; k < at.count; ++k) dst[k] = static_cast<float>(static_cast<int32_t>(src[k]));
        } else {
            std::memcpy(dst, src, static_cast<size_t>(at.count) * 4u);
        }
    }
    return true;
}

int KSVParticleSet::RegisterIndexedString(const m_struct_Attribute& a, const char* text)
{
    if (!Valid(a) || a.type != typeIndexedString || !text) return -1;
    const int known = m_lookup->Find(a.attributeIndex, text);  // an attribute exists: so does the lookup
    if (known >= 0) return known;
    return AppendIndexedString(a, text);
}

int KSVParticleSet::AppendIndexedString(const m_struct_Attribute& a, const char* text)
{
    if (!Valid(a) || a.type != typeIndexedString || !text) return -1;
    Attribute& at = m_attributes[a.attributeIndex];
    if (at.numStrings == INT_MAX) return -1;
    if (!GrowList(at.strings, at.numStrings)) return -1;
    const size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
    if (!copy || !m_lookup->Insert(a.attributeIndex, copy, at.numStrings)) {
        std::free(copy);
        return -1;
    }
    at.strings[at.numStrings] = copy;
    return at.numStrings++;
}

int KSVParticleSet::NumIndexedStrings(const m_struct_Attribute& a) const
{
    return Valid(a) ? m_attributes[a.attributeIndex].numStrings : 0;
}

const char* KSVParticleSet::IndexedString(const m_struct_Attribute& a, int index) const
{
    if (!Valid(a) || index < 0 || index >= m_attributes[a.attributeIndex].numStrings) return nullptr;
    return m_attributes[a.attributeIndex].strings[index];
}
