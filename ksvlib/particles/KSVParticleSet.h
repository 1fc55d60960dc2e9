#pragma once
// A set of particles with named attributes, and the particle cache files it
// is read from and written to. Every attribute holds a fixed number of 32-bit
// components per particle: floats (FLOAT, VECTOR) or integers (INT, and
// INDEXEDSTR, whose integers index a table of strings kept with the attribute).
//
// Files are chosen by extension (case ignored): ".geo" is the classic ASCII
// point file, ".bgeo" its classic binary form (uncompressed). Positions are
// the attribute "position" (VECTOR, 3 components). Any other extension, and
// gzip streams, read as null and write nothing.
//
// Sets come from Create or Read and go back through Release. Nothing here is
// charged to a KSVMemory record: callers copy what they keep into their own
// arrays. One thread at a time per set.
#include <cstdint>

class KSVParticleSet
{
public:
    enum m_enum_attributeTypes : int
    {
        typeNone = 0,
        typeVector = 1,
        typeFloat = 2,
        typeInt = 3,
        typeIndexedString = 4
    };

    struct m_struct_Attribute
    {
        m_enum_attributeTypes type = typeNone;
        int count = 0;                // components per particle
        const char* name = nullptr;   // owned by the set
        int attributeIndex = -1;      // position in the set's attribute list
    };

    typedef uint64_t ParticleIndex;

    // Largest components per attribute (the binary format stores 16 bits).
    static constexpr int kMaxComponents = 65535;

    // ---- sets and files ----

    static KSVParticleSet* Create();
    // Null for an unsupported extension, a missing or unreadable file, or one
    // that is not a well-formed file of its format.
    static KSVParticleSet* Read(const char* path);
    // True when the whole file was written; a failed write leaves the file that
    // was at `path` as it was. forceCompressed asks for a gzip stream, which
    // is not supported: nothing is written.
    static bool Write(const char* path, const KSVParticleSet& set, bool forceCompressed);
    void Release();

    // ---- contents ----

    int NumParticles() const { return m_numParticles; }
    int NumAttributes() const { return m_numAttributes; }
    bool AttributeInfo(const char* name, m_struct_Attribute& out) const;
    bool AttributeInfo(int index, m_struct_Attribute& out) const;

    // A new attribute, zero for every particle. False when the name is empty
    // or taken, the type or count is unsupported, or memory fails.
    bool AddAttribute(const char* name, m_enum_attributeTypes type, int count, m_struct_Attribute& out);
    // Appends n particles with every attribute zero; the index of the first,
    // or -1 when n is negative, the count would pass INT_MAX, or memory fails.
    int AddParticles(int n);

    // The components of one particle; null for an index outside the set.
    template <typename T>
    T* DataWrite(const m_struct_Attribute& attribute, ParticleIndex particle)
    {
        return static_cast<T*>(Address(attribute, particle));
    }
    template <typename T>
    const T* Data(const m_struct_Attribute& attribute, ParticleIndex particle) const
    {
        return static_cast<const T*>(const_cast<KSVParticleSet*>(this)->Address(attribute, particle));
    }
    // The components of the listed particles as floats (integers converted),
    // count components per particle one after the other. False for an
    // attribute or index outside the set (nothing written then).
    bool DataAsFloat(const m_struct_Attribute& attribute, int indexCount, const ParticleIndex* indices,
                     bool sorted, float* values) const;

    // The string table of an INDEXEDSTR attribute.
    int RegisterIndexedString(const m_struct_Attribute& attribute, const char* text);  // its index, -1 on failure
    // A table entry added as given, even when empty or already listed (files
    // index their tables by position); lookups find a text's first entry.
    int AppendIndexedString(const m_struct_Attribute& attribute, const char* text);
    int NumIndexedStrings(const m_struct_Attribute& attribute) const;
    const char* IndexedString(const m_struct_Attribute& attribute, int index) const;

private:
    struct Attribute
    {
        char* name;
        m_enum_attributeTypes type;
        int count;
        uint32_t* values;  // count per particle, capacity particles
        char** strings;
        int numStrings;
    };

    KSVParticleSet() = default;
    ~KSVParticleSet();
    KSVParticleSet(const KSVParticleSet&) = delete;
    KSVParticleSet& operator=(const KSVParticleSet&) = delete;

    void* Address(const m_struct_Attribute& attribute, ParticleIndex particle);
    bool Valid(const m_struct_Attribute& attribute) const;
    bool Reserve(int64_t particles);

    struct Lookup;  // names and table strings by text
    Lookup* m_lookup = nullptr;
    Attribute* m_attributes = nullptr;
    int m_numAttributes = 0;
    int m_numParticles = 0;
    int64_t m_capacity = 0;
};
