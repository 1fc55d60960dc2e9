// The classic ASCII point file (.geo): the header counts, the point
// attribute dictionary, then one point per line, "x y z w (values)".
// Primitives, groups and whatever follows the points are not read.
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVParticleSet_Formats.h"

namespace ksvpset {

namespace {

// The eight header counts, in the order Parse requires them, each name followed by its count. Only
// NPoints (0) and NPointAttrib (4) are used.
const char* const kCountNames[8] = {"NPoints",       "NPrims",      "NPointGroups", "NPrimGroups",
                                    "NPointAttrib",  "NVertexAttrib", "NPrimAttrib", "NAttrib"};

// Space plus the bytes '\t' through '\r' (tab, newline, vertical tab, form feed, carriage return).
inline bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Walks the text token by token; brackets are tokens of their own.
struct Cursor
{
    // Next byte to read; it moves forward only, up to end.
    const char* p;
    // One past the last byte of the text; it is never dereferenced.
    const char* end;

    // Bytes not yet read. The bounds checks use it before anything is allocated.
    int64_t Left() const { return end - p; }

    // The next token, or an empty one at the end of the text.
    std::string_view Token()
    {
        while (p < end && IsBlank(*p)) ++p;
        // For example, "(1.5 2)" yields "(", "1.5", "2", ")", and at the end of the text an empty
        // view at end.
        const char* start = p;
        if (p < end && (*p == '(' || *p == ')')) {
            ++p;
        } else {
            while (p < end && !IsBlank(*p) && *p != '(' && *p != ')') ++p;
        }
        return std::string_view(start, static_cast<size_t>(p - start));
    }
    // The token is consumed even when it does not match.
    bool Expect(std::string_view word) { return Token() == word; }

    template <typename T>
    bool Number(T& v)
    {
        const std::string_view t = Token();
        // An empty token means the text has ended.
        if (t.empty()) return false;
        const char* first = t.data();
        if (*first == '+') ++first;  // from_chars takes no plus sign
        const auto r = std::from_chars(first, t.data() + t.size(), v);
        // The whole token must parse, so "1.5x" fails. "+" alone leaves an empty range, which
        // from_chars refuses.
        return r.ec == std::errc() && r.ptr == t.data() + t.size();
    }
    bool Count(int& v)
    {
        int64_t n = 0;
        // The value is read as 64 bits and then range-checked, so "-1" or "3000000000" fails
        // instead of wrapping.
        if (!Number(n) || n < 0 || n > INT_MAX) return false;
        v = static_cast<int>(n);
        return true;
    }
};

// The default values of a dictionary entry: read and dropped.
bool SkipDefaults(Cursor& c, int size, int type)
{
    for (int k = 0; k < size; ++k) {
        float f;
        int32_t i;
        // Int entries take int32 defaults; every other type takes floats.
        if (type == dictInt ? !c.Number(i) : !c.Number(f)) return false;
    }
    return true;
}

KSVParticleSet* Parse(Cursor& c)
{
    if (!c.Expect("PGEOMETRY")) return nullptr;
    const std::string_view version = c.Token();
    // The version token must be 'V' plus at least one character, such as "V5".
    if (version.size() < 2 || version[0] != 'V') return nullptr;
    int counts[8];
    for (int k = 0; k < 8; ++k)
        if (!c.Expect(kCountNames[k]) || !c.Count(counts[k])) return nullptr;
    // The bound on entries allows 10 bytes each: "a 1 int 0" is 9 bytes plus a blank. Left()+1
    // lets the last entry end without a blank.
    const int numPoints = counts[0], numAttributes = counts[4];
    // Every dictionary entry takes at least "a 1 int 0".
    if (!PointsFit(numAttributes, 10, c.Left() + 1)) return nullptr;

    KSVParticleSet::m_struct_Attribute position;
    // The positions become attribute 0 of the set. The point loop relies on this by starting at 1
    // and by testing total == 1.
    KSVParticleSet* set = NewSetWithPositions(position);
    if (!set) return nullptr;
    // Every failure after this point releases the partly filled set.
    auto fail = [&]() -> KSVParticleSet* {
        set->Release();
        return nullptr;
    };

    // The "PointAttrib" keyword is only required when the header announces entries.
    if (numAttributes > 0 && !c.Expect("PointAttrib")) return fail();
    int64_t components = 0;  // an index entry names its size without listing defaults
    for (int a = 0; a < numAttributes; ++a) {
        // Copied so that c_str() gives a terminated name; the view points into the unterminated
        // text.
        const std::string name(c.Token());
        int size = 0;
        // A size outside 1..kMaxComponents refuses the file.
        if (!c.Count(size) || size < 1 || size > KSVParticleSet::kMaxComponents) return fail();
        const std::string_view typeName = c.Token();
        int type;
        if (typeName == "float") type = dictFloat;
        else if (typeName == "int") type = dictInt;
        else if (typeName == "vector") type = dictVector;
        else if (typeName == "index") type = dictIndex;
        else return fail();  // strings and mixed data are not particle data
        KSVParticleSet::m_struct_Attribute attr;
        // Refuses "position" and any name the set already holds.
        if (!AddDictionaryAttribute(*set, name.c_str(), size, type, attr)) return fail();
        if (type == dictIndex) {
            int numStrings = 0;
            // Each string needs at least one character and a blank, so the string count is bounded
            // by the bytes left before the loop runs.
            if (!c.Count(numStrings) || !PointsFit(numStrings, 2, c.Left() + 1)) return fail();
            for (int s = 0; s < numStrings; ++s) {
                // An empty token is the end of the text; repeats are kept.
                const std::string text(c.Token());
                // AppendIndexedString must return s, so the strings take indices 0, 1, 2… in file
                // order.
                if (text.empty() || set->AppendIndexedString(attr, text.c_str()) != s) return fail();
            }
        } else if (!SkipDefaults(c, size, type)) {
            return fail();
        }
        // Index entries count too, because their values appear on every point line.
        components += size;
    }

    // A point line holds at least its 4 + components numbers, each a character and a blank.
    if (!PointsFit(numPoints, 2 * (4 + components), c.Left() + 1)) return fail();
    // AddParticles returns 0 on success. For example, with 4 dictionary components each point
    // needs at least 16 bytes, so 100 points need 1600 bytes left.
    if (set->AddParticles(numPoints) != 0) return fail();
    const int total = set->NumAttributes();
    // The attribute records are fetched once instead of for every point. If the allocation fails,
    // the read fails.
    std::unique_ptr<KSVParticleSet::m_struct_Attribute[]> attrs(new (std::nothrow) KSVParticleSet::m_struct_Attribute[total]);
    if (!attrs) return fail();
    for (int a = 0; a < total; ++a) set->AttributeInfo(a, attrs[a]);
    for (int i = 0; i < numPoints; ++i) {
        float* xyz = set->DataWrite<float>(position, static_cast<KSVParticleSet::ParticleIndex>(i));
        float w;
        // x, y and z go straight into the set. w is read and dropped.
        if (!c.Number(xyz[0]) || !c.Number(xyz[1]) || !c.Number(xyz[2]) || !c.Number(w)) return fail();
        // When the set holds only the positions, no bracket list is expected.
        if (total == 1) continue;
        // All dictionary values of a point share one pair of brackets, in attribute order.
        if (!c.Expect("(")) return fail();
        for (int a = 1; a < total; ++a) {
            const KSVParticleSet::m_struct_Attribute& attr = attrs[a];
            // Index attributes hold int32 indices into their string table.
            const bool ints = attr.type == KSVParticleSet::typeInt || attr.type == KSVParticleSet::typeIndexedString;
            if (ints) {
                int32_t* v = set->DataWrite<int32_t>(attr, static_cast<KSVParticleSet::ParticleIndex>(i));
                for (int k = 0; k < attr.count; ++k)
                    if (!c.Number(v[k])) return fail();
            } else {
                float* v = set->DataWrite<float>(attr, static_cast<KSVParticleSet::ParticleIndex>(i));
                for (int k = 0; k < attr.count; ++k)
                    if (!c.Number(v[k])) return fail();
            }
        }
        if (!c.Expect(")")) return fail();
    }
    // Text after the last point, such as primitives or the extra block, is never examined.
    return set;
}

// Shortest text that reads back as the same value.
template <typename T>
void PutNumber(KSVFileWriter& out, T v, char before)
{
    // 40 bytes cover one optional prefix byte plus the longest text to_chars produces for these
    // types.
    char* at = out.Reserve(40);
    char* digits = at;
    if (before) *digits++ = before;
    // to_chars without a precision gives the shortest text that reads back exactly. For example,
    // 1.5f with ' ' commits " 1.5", 4 bytes.
    const auto r = std::to_chars(digits, at + 40, v);
    out.Commit(static_cast<size_t>(r.ptr - at));
}

}  // namespace

KSVParticleSet* ReadGeo(FILE* file, int64_t size)
{
    // The whole text at once: tokens never straddle a buffer boundary.
    if (static_cast<uint64_t>(size) >= SIZE_MAX) return nullptr;
    // The extra byte keeps the request above zero, so an empty file still gets a buffer.
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    KSVParticleSet* set = nullptr;
    // A short read yields no set. An empty file skips fread and goes to Parse, which then finds no
    // "PGEOMETRY".
    if (text && (size == 0 || KSVTools::File_fread(text, 1, size, file) == size)) {
        Cursor c{text, text + size};
        set = Parse(c);
    }
    // The text is freed whether or not parsing succeeded.
    std::free(text);
    return set;
}

bool WriteGeo(KSVFileWriter& out, const KSVParticleSet& set)
{
    Plan plan;
    // Refuses sets whose names, strings or positions the ASCII form cannot hold.
    if (!MakePlan(set, plan)) return false;
    const int n = set.NumParticles();
    // Every count except points and point attributes is written as 0, in the order Parse expects.
    out.Print("PGEOMETRY V5\nNPoints %d NPrims 0\nNPointGroups 0 NPrimGroups 0\n", n);
    out.Print("NPointAttrib %d NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\n", plan.numDictionary);
    if (plan.numDictionary > 0) out.Text("PointAttrib\n");

    // Indexed by DictionaryType value; slots 2 and 3 have no type and stay empty.
    static const char* const kTypeNames[6] = {"float", "int", "", "", "index", "vector"};
    for (int i = 0; i < set.NumAttributes(); ++i) {
        KSVParticleSet::m_struct_Attribute a;
        set.AttributeInfo(i, a);
        // The positions are skipped, so the dictionary follows the set order without them. Parse
        // rebuilds the same order after "position".
        if (i == plan.position) continue;
        const DictionaryType type = DictionaryTypeOf(a);
        out.Text(a.name);
        PutNumber(out, a.count, ' ');
        out.Text(" ");
        out.Text(kTypeNames[type]);
        if (type == dictIndex) {
            PutNumber(out, set.NumIndexedStrings(a), ' ');
            for (int s = 0; s < set.NumIndexedStrings(a); ++s) {
                out.Text(" ");
                out.Text(set.IndexedString(a, s));
            }
        } else {
            // Non-index entries get zero defaults, for example "Cd 3 float 0 0 0".
            for (int k = 0; k < a.count; ++k) out.Text(" 0");
        }
        out.Text("\n");
    }

    KSVParticleSet::m_struct_Attribute position;
    if (plan.position >= 0) set.AttributeInfo(plan.position, position);
    for (int p = 0; p < n; ++p) {
        const KSVParticleSet::ParticleIndex at = static_cast<KSVParticleSet::ParticleIndex>(p);
        static const float kOrigin[3] = {0.0f, 0.0f, 0.0f};
        // Without a positions attribute, every point is written at the origin.
        const float* xyz = plan.position >= 0 ? set.Data<float>(position, at) : kOrigin;
        PutNumber(out, xyz[0], '\0');
        PutNumber(out, xyz[1], ' ');
        PutNumber(out, xyz[2], ' ');
        // w is always written as 1.
        out.Text(" 1");
        if (plan.numDictionary > 0) {
            char open = '(';
            for (int i = 0; i < set.NumAttributes(); ++i) {
                if (i == plan.position) continue;
                KSVParticleSet::m_struct_Attribute a;
                set.AttributeInfo(i, a);
                const bool ints = a.type == KSVParticleSet::typeInt || a.type == KSVParticleSet::typeIndexedString;
                for (int k = 0; k < a.count; ++k) {
                    // open is '(' only before the first dictionary attribute, so only its first
                    // value gets " (". Example: "0 0 0 1 (0.5 1 2 7)".
                    out.Text(k == 0 && open == '(' ? " (" : " ");
                    if (ints) PutNumber(out, set.Data<int32_t>(a, at)[k], '\0');
                    else PutNumber(out, set.Data<float>(a, at)[k], '\0');
                }
                open = ' ';
            }
            out.Text(")");
        }
        out.Text("\n");
    }
    // An empty extra block closes the file; Parse stops before it.
    out.Text("beginExtra\nendExtra\n");
    // Ok() reports whether all the writes above succeeded.
    return out.Ok();
}

}  // namespace ksvpset
