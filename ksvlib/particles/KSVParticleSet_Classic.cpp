// What the ASCII and the binary classic point files share: which attribute
// holds the positions and which attributes the point dictionary lists.
#include <cstring>

#include "ksvlib/particles/KSVParticleSet_Formats.h"

namespace ksvpset {

namespace {

// Reserved attribute name: MakePlan takes the attribute of this name as the positions,
// AddDictionaryAttribute refuses it, and NewSetWithPositions creates it.
const char kPositionName[] = "position";

// One token of the ASCII form: printable, no blank, no bracket, no quote.
bool IsToken(const char* s)
{
    if (!s || !*s) return false;
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        // Any byte at or below the space (blanks and control bytes), any byte from 127 up, a
        // bracket or a quote ends the token. For example, "my attr" fails at its blank.
        if (c <= ' ' || c >= 127 || c == '(' || c == ')' || c == '"') return false;
    }
    return true;
}

}  // namespace

bool IsPositionAttribute(const KSVParticleSet::m_struct_Attribute& a)
{
    // The match is exact and case-sensitive, so an attribute named "Position" goes into the
    // dictionary.
    return std::strcmp(a.name, kPositionName) == 0;
}

DictionaryType DictionaryTypeOf(const KSVParticleSet::m_struct_Attribute& a)
{
    switch (a.type) {
    case KSVParticleSet::typeInt: return dictInt;
    case KSVParticleSet::typeIndexedString: return dictIndex;
    // Only a 3-component vector is written as a vector. A 2-component vector, like every type not
    // listed, becomes dictFloat.
    case KSVParticleSet::typeVector: return a.count == 3 ? dictVector : dictFloat;
    default: return dictFloat;
    }
}

bool MakePlan(const KSVParticleSet& set, Plan& plan)
{
    // Resets the counts so that they start at zero on each call.
    plan = Plan();
    for (int i = 0; i < set.NumAttributes(); ++i) {
        KSVParticleSet::m_struct_Attribute a;
        set.AttributeInfo(i, a);
        if (IsPositionAttribute(a)) {
            // A float or vector "position" with a count other than 3 refuses the whole set, for
            // example a float of count 4.
            if (a.count != 3 || (a.type != KSVParticleSet::typeVector && a.type != KSVParticleSet::typeFloat))
                return false;
            // The positions stay out of the dictionary counts.
            plan.position = i;
            continue;
        }
        if (!IsToken(a.name) || std::strlen(a.name) > 32767) return false;
        if (a.type == KSVParticleSet::typeIndexedString)
            for (int s = 0; s < set.NumIndexedStrings(a); ++s)
                if (!IsToken(set.IndexedString(a, s)) || std::strlen(set.IndexedString(a, s)) > 32767) return false;
        ++plan.numDictionary;
        // For example, attributes "v" (3) and "id" (1) next to "position" give numDictionary 2 and
        // dictionaryComponents 4.
        plan.dictionaryComponents += a.count;
    }
    return true;
}

KSVParticleSet* NewSetWithPositions(KSVParticleSet::m_struct_Attribute& position)
{
    KSVParticleSet* set = KSVParticleSet::Create();
    // If Create returns null, the null is passed on. If the attribute cannot be added, the new set
    // is released.
    if (set && !set->AddAttribute(kPositionName, KSVParticleSet::typeVector, 3, position)) {
        set->Release();
        return nullptr;
    }
    return set;
}

bool AddDictionaryAttribute(KSVParticleSet& set, const char* name, int size, int type,
                            KSVParticleSet::m_struct_Attribute& out)
{
    if (!name || std::strcmp(name, kPositionName) == 0) return false;
    KSVParticleSet::m_enum_attributeTypes t;
    switch (type) {
    case dictFloat: t = KSVParticleSet::typeFloat; break;
    case dictInt: t = KSVParticleSet::typeInt; break;
    case dictIndex: t = KSVParticleSet::typeIndexedString; break;
    case dictVector: t = KSVParticleSet::typeVector; break;
    // Codes 2 and 3, and any other code, have no attribute type.
    default: return false;
    }
    // AddAttribute decides whether the name is free and the size is allowed.
    return set.AddAttribute(name, t, size, out);
}

}  // namespace ksvpset
