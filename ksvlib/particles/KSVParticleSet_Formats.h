#pragma once
// The particle cache formats behind KSVParticleSet (internal header).
#include <cstdint>
#include <cstdio>

#include "ksvlib/particles/KSVParticleSet.h"

class KSVFileWriter;

namespace ksvpset {

// Readers take a file open at its start and its size in bytes and return a
// new set, or null when the file is not a well-formed file of the format.
// Writers write the whole file; false when the set cannot be stored.
struct Format
{
    const char* extension;
    KSVParticleSet* (*read)(FILE* file, int64_t size);
    bool (*write)(KSVFileWriter& out, const KSVParticleSet& set);
};

KSVParticleSet* ReadGeo(FILE* file, int64_t size);
bool WriteGeo(KSVFileWriter& out, const KSVParticleSet& set);
KSVParticleSet* ReadBgeo(FILE* file, int64_t size);
bool WriteBgeo(KSVFileWriter& out, const KSVParticleSet& set);

// ---- shared by both forms of the classic point file ----

// Attribute type codes of the point dictionary.
enum DictionaryType : int
{
    dictFloat = 0,
    dictInt = 1,
    dictIndex = 4,
    dictVector = 5
};

// What a file of the set holds: the attribute giving the positions (-1:
// none, points at the origin) and the dictionary attributes, in set order.
struct Plan
{
    int position = -1;
    int numDictionary = 0;
    int dictionaryComponents = 0;  // per point, over all dictionary attributes
};

// False when the set cannot be stored: a "position" attribute that is no
// 3-component float vector, or a name or string that is no single token.
bool MakePlan(const KSVParticleSet& set, Plan& plan);
bool IsPositionAttribute(const KSVParticleSet::m_struct_Attribute& a);
DictionaryType DictionaryTypeOf(const KSVParticleSet::m_struct_Attribute& a);

// The set a reader fills: "position" first, then the dictionary attributes.
// Null when memory fails.
KSVParticleSet* NewSetWithPositions(KSVParticleSet::m_struct_Attribute& position);
// Adds one dictionary attribute read from a file; false for a name that is
// empty, reserved for the positions, taken, or a type or size out of range.
bool AddDictionaryAttribute(KSVParticleSet& set, const char* name, int size, int type,
                            KSVParticleSet::m_struct_Attribute& out);

// Points a file of `remaining` bytes can hold at `minBytesPerPoint` each: false when
// `points` cannot fit (checked before anything is allocated for them).
inline bool PointsFit(int64_t points, int64_t minBytesPerPoint, int64_t remaining)
{
    return points >= 0 && minBytesPerPoint > 0 && points <= remaining / minBytesPerPoint;
}

}  // namespace ksvpset
