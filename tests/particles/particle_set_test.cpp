// The particle set and its two file formats: the classic ASCII point file
// (.geo) and its binary form (.bgeo).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/particles/KSVParticleSet.h"
#include "mesh/file_util.h"

namespace {

// The attribute handle filled by AddAttribute and AttributeInfo; tests read its name, type, count
// and attributeIndex and pass it back to the data calls.
typedef KSVParticleSet::m_struct_Attribute Attr;

std::string TempPath(const std::string& name) { return ksvtest::TempPath("pset", name); }

// Owns a set from Create or Read and calls Release once on scope exit; a null pointer, as from a
// failed Read, is skipped.
struct SetPtr
{
    KSVParticleSet* p;
    explicit SetPtr(KSVParticleSet* s) : p(s) {}
    ~SetPtr()
    {
        if (p) p->Release();
    }
    KSVParticleSet* operator->() const { return p; }
};

// Two points with a vector, an int, a float and an indexed string.
KSVParticleSet* SmallSet()
{
    // The caller owns the returned set and must Release it, as SetPtr does. Failures are reported
    // through EXPECT, so the set is returned even when a step failed.
    KSVParticleSet* s = KSVParticleSet::Create();
    Attr pos, v, id, mass, name;
    EXPECT_TRUE(s->AddAttribute("position", KSVParticleSet::typeVector, 3, pos));
    EXPECT_TRUE(s->AddAttribute("v", KSVParticleSet::typeVector, 3, v));
    EXPECT_TRUE(s->AddAttribute("id", KSVParticleSet::typeInt, 1, id));
    EXPECT_TRUE(s->AddAttribute("mass", KSVParticleSet::typeFloat, 1, mass));
    EXPECT_TRUE(s->AddAttribute("name", KSVParticleSet::typeIndexedString, 1, name));
    EXPECT_EQ(s->AddParticles(2), 0);
    // Registering returns the string's index in the table, and a repeated "a" returns its first
    // index 0 and adds nothing, so the table is "a", "b"; the name values below are these indices,
    // so particle 0 names "b" and particle 1 names "a".
    EXPECT_EQ(s->RegisterIndexedString(name, "a"), 0);
    EXPECT_EQ(s->RegisterIndexedString(name, "b"), 1);
    EXPECT_EQ(s->RegisterIndexedString(name, "a"), 0);
    // 1e-7 and 100000 force exponent form in the text file ("1e-07", "1e+05").
    const float p0[3] = {0.5f, 1, -2}, p1[3] = {1e-7f, 3.25f, 100000};
    // DataWrite points at one particle's components; 12 bytes are its three floats.
    std::memcpy(s->DataWrite<float>(pos, 0), p0, 12);
    std::memcpy(s->DataWrite<float>(pos, 1), p1, 12);
    const float v0[3] = {1, 0, 0}, v1[3] = {0.1f, -0.2f, 0.3f};
    std::memcpy(s->DataWrite<float>(v, 0), v0, 12);
    std::memcpy(s->DataWrite<float>(v, 1), v1, 12);
    *s->DataWrite<int32_t>(id, 0) = 7;
    *s->DataWrite<int32_t>(id, 1) = -3;
    *s->DataWrite<float>(mass, 0) = 0.25f;
    *s->DataWrite<float>(mass, 1) = 2;
    *s->DataWrite<int32_t>(name, 0) = 1;
    *s->DataWrite<int32_t>(name, 1) = 0;
    return s;
}

// Same attributes (names, types, counts, strings) and the same bits.
void ExpectSameSets(const KSVParticleSet& a, const KSVParticleSet& b)
{
    // Attributes are matched by name rather than by index.
    ASSERT_EQ(a.NumParticles(), b.NumParticles());
    ASSERT_EQ(a.NumAttributes(), b.NumAttributes());
    for (int i = 0; i < a.NumAttributes(); ++i) {
        Attr x, y;
        a.AttributeInfo(i, x);
        ASSERT_TRUE(b.AttributeInfo(x.name, y)) << x.name;
        // Positions always read as a vector; other vectors of other sizes as floats.
        KSVParticleSet::m_enum_attributeTypes want = x.type;
        // Written vectors of other than 3 components come back as floats, and position always as a
        // vector: the 2-component "uv" vector and the float "position" of BgeoBytesAndRoundTrips.
        if (x.type == KSVParticleSet::typeVector && x.count != 3) want = KSVParticleSet::typeFloat;
        if (std::strcmp(x.name, "position") == 0) want = KSVParticleSet::typeVector;
        EXPECT_EQ(want, y.type) << x.name;
        ASSERT_EQ(x.count, y.count) << x.name;
        EXPECT_EQ(a.NumIndexedStrings(x), b.NumIndexedStrings(y));
        for (int s = 0; s < a.NumIndexedStrings(x); ++s) EXPECT_STREQ(a.IndexedString(x, s), b.IndexedString(y, s));
        // Values compare as raw 32-bit words, 4 bytes per component, so infinity and tiny floats
        // must survive the text format bit for bit.
        for (int j = 0; j < a.NumParticles(); ++j)
            EXPECT_EQ(std::memcmp(a.Data<uint32_t>(x, j), b.Data<uint32_t>(y, j), 4u * x.count), 0)
                << x.name << " particle " << j;
    }
}

std::string ReadText(const std::string& path) { return ksvtest::ReadFile(path); }

}  // namespace

TEST(KSVParticleSet, AttributesAndParticles)
{
    SetPtr s(KSVParticleSet::Create());
    Attr a, b;
    EXPECT_TRUE(s->AddAttribute("v", KSVParticleSet::typeVector, 3, a));
    EXPECT_FALSE(s->AddAttribute("v", KSVParticleSet::typeFloat, 1, b));  // taken
    // An empty name, typeNone, 0 components and 65536 components are each refused.
    EXPECT_FALSE(s->AddAttribute("", KSVParticleSet::typeFloat, 1, b));
    EXPECT_FALSE(s->AddAttribute("x", KSVParticleSet::typeNone, 1, b));
    EXPECT_FALSE(s->AddAttribute("x", KSVParticleSet::typeFloat, 0, b));
    EXPECT_FALSE(s->AddAttribute("x", KSVParticleSet::typeFloat, 65536, b));
    // AddParticles returns the index of its first new particle (0, then 3, then 2003) and -1 for a
    // negative count.
    EXPECT_EQ(s->AddParticles(3), 0);
    EXPECT_EQ(s->AddParticles(-1), -1);
    EXPECT_EQ(s->AddParticles(2000), 3);  // growing keeps the values, new ones are zero
    *s->DataWrite<float>(a, 1) = 5.0f;
    EXPECT_TRUE(s->AddAttribute("n", KSVParticleSet::typeInt, 2, b));  // late attributes start at zero
    EXPECT_EQ(s->AddParticles(10), 2003);
    // The value written before growth survives it, and the late attribute reads zero for the
    // newest particle.
    EXPECT_EQ(s->Data<float>(a, 1)[0], 5.0f);
    EXPECT_EQ(s->Data<int32_t>(b, 2012)[1], 0);
    // 2013 particles hold indices 0 to 2012, so 2013 gives null.
    EXPECT_EQ(s->Data<float>(a, 2013), nullptr);
    *s->DataWrite<int32_t>(b, 4) = -9;
    // DataAsFloat converts the int attribute for the listed particles in order, 2 components each,
    // into 4 floats, so f[0] is particle 4's -9.
    const KSVParticleSet::ParticleIndex idx[2] = {4, 1};
    float f[4];
    ASSERT_TRUE(s->DataAsFloat(b, 2, idx, false, f));
    EXPECT_EQ(f[0], -9.0f);
    // An index past the last particle fails the whole request.
    const KSVParticleSet::ParticleIndex bad[1] = {5000};
    EXPECT_FALSE(s->DataAsFloat(b, 1, bad, false, f));
    // A handle whose count no longer matches the set's attribute is refused with null.
    Attr stale = b;
    stale.count = 1;
    EXPECT_EQ(s->Data<int32_t>(stale, 0), nullptr);
}

// Long dictionaries and string tables: names and strings stay found, in
// order, across the lists' growth and through both files.
TEST(KSVParticleSet, ManyAttributesAndStrings)
{
    SetPtr s(KSVParticleSet::Create());
    Attr a, name;
    ASSERT_TRUE(s->AddAttribute("name", KSVParticleSet::typeIndexedString, 1, name));
    for (int k = 0; k < 130; ++k)
        ASSERT_TRUE(s->AddAttribute(("a" + std::to_string(k)).c_str(), KSVParticleSet::typeInt, 1, a));
    // a64 was added by the loop, so adding it again fails even with another type.
    EXPECT_FALSE(s->AddAttribute("a64", KSVParticleSet::typeFloat, 1, a));
    // Indices follow registration order as the table grows to 1100 entries, and re-registering
    // s512 finds its existing entry.
    for (int k = 0; k < 1100; ++k) ASSERT_EQ(s->RegisterIndexedString(name, ("s" + std::to_string(k)).c_str()), k);
    EXPECT_EQ(s->RegisterIndexedString(name, "s512"), 512);
    ASSERT_EQ(s->AddParticles(1), 0);
    *s->DataWrite<int32_t>(name, 0) = 1099;
    for (const char* ext : {".geo", ".bgeo"}) {
        const std::string path = TempPath(std::string("many") + ext);
        ASSERT_TRUE(KSVParticleSet::Write(path.c_str(), *s.p, false)) << ext;
        SetPtr r(KSVParticleSet::Read(path.c_str()));
        ASSERT_NE(r.p, nullptr) << ext;
        EXPECT_EQ(r->NumAttributes(), 132) << ext;  // and "position"
        Attr got;
        ASSERT_TRUE(r->AttributeInfo("a129", got)) << ext;
        // 131 attributes come before a129: the 130 written ahead of it plus the position the
        // reader adds.
        EXPECT_EQ(got.attributeIndex, 131) << ext;
        ASSERT_TRUE(r->AttributeInfo("name", got)) << ext;
        EXPECT_EQ(r->NumIndexedStrings(got), 1100) << ext;
        EXPECT_STREQ(r->IndexedString(got, 1024), "s1024") << ext;
        // Registering a string already in the read table returns its index, here the 1099 the
        // particle holds.
        EXPECT_EQ(r->RegisterIndexedString(got, "s1099"), *r->Data<int32_t>(got, 0)) << ext;
        unlink(path.c_str());
    }
}

TEST(KSVParticleSet, GeoTextFollowsTheClassicPointLayout)
{
    SetPtr s(SmallSet());
    const std::string path = TempPath("small.geo");
    // false asks for no compression; UnsupportedExtensionsAndWrites shows that true is refused.
    ASSERT_TRUE(KSVParticleSet::Write(path.c_str(), *s.p, false));
    // Position is not counted among the four point attributes: it leads each point line as x y z
    // with a w of 1, followed by the bracketed values in dictionary order; the index line gives
    // the table size, then its strings.
    EXPECT_EQ(ReadText(path),
              "PGEOMETRY V5\n"
              "NPoints 2 NPrims 0\n"
              "NPointGroups 0 NPrimGroups 0\n"
              "NPointAttrib 4 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\n"
              "PointAttrib\n"
              "v 3 vector 0 0 0\n"
              "id 1 int 0\n"
              "mass 1 float 0\n"
              "name 1 index 2 a b\n"
              "0.5 1 -2 1 (1 0 0 7 0.25 1)\n"
              "1e-07 3.25 1e+05 1 (0.1 -0.2 0.3 -3 2 0)\n"
              "beginExtra\n"
              "endExtra\n");
    // The text above must read back to the same attributes, strings and bits.
    SetPtr back(KSVParticleSet::Read(path.c_str()));
    ASSERT_NE(back.p, nullptr);
    ExpectSameSets(*s.p, *back.p);
    std::remove(path.c_str());
}

TEST(KSVParticleSet, GeoReadsWhatOtherToolsWrite)
{
    // Tabs, blank lines, signs and exponents, CRLF, and primitives after the points.
    const std::string path = TempPath("other.geo");
    ksvtest::WriteFile(path,
                       "PGEOMETRY V5\r\n"
                       "NPoints 3 NPrims 1\r\n"
                       "NPointGroups 0 NPrimGroups 0\r\n"
                       "NPointAttrib 2 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\r\n"
                       "PointAttrib\r\n"
                       "Cd 3 float 1 1 1\r\n"
                       "life 2 float 0 -1\r\n"
                       "\r\n"
                       "0 0 0 1 (1\t0.5\t0.25\t3 +4)\r\n"
                       "-1.5e2 2E-1 .5 1 ( 0 0 0 1 2 )\r\n"
                       "1 2 3 0.5 (0 0 0 -0 0)\r\n"
                       "Run 1 Part\r\n 3 0 1 2\r\n"
                       "beginExtra\r\nendExtra\r\n");
    SetPtr s(KSVParticleSet::Read(path.c_str()));
    ASSERT_NE(s.p, nullptr);
    // Three points; the primitive section after them ("Run 1 Part") is passed over.
    EXPECT_EQ(s->NumParticles(), 3);
    Attr pos, cd, life;
    // The reader names the point coordinates "position" although the file lists no such attribute.
    ASSERT_TRUE(s->AttributeInfo("position", pos));
    ASSERT_TRUE(s->AttributeInfo("Cd", cd));
    ASSERT_TRUE(s->AttributeInfo("life", life));
    EXPECT_EQ(pos.type, KSVParticleSet::typeVector);
    // Cd has 3 float components but keeps type float; only position becomes a vector.
    EXPECT_EQ(cd.type, KSVParticleSet::typeFloat);
    EXPECT_EQ(cd.count, 3);
    // "-1.5e2", "2E-1" and ".5" parse as -150, 0.2 and 0.5.
    EXPECT_EQ(s->Data<float>(pos, 1)[0], -150.0f);
    EXPECT_EQ(s->Data<float>(pos, 1)[1], 0.2f);
    EXPECT_EQ(s->Data<float>(pos, 1)[2], 0.5f);
    EXPECT_EQ(s->Data<float>(pos, 2)[2], 3.0f);  // w is not applied
    EXPECT_EQ(s->Data<float>(cd, 0)[2], 0.25f);
    // The tab-separated "3 +4" fills life for point 0, the plus sign accepted.
    EXPECT_EQ(s->Data<float>(life, 0)[1], 4.0f);
    EXPECT_EQ(s->Data<float>(life, 1)[1], 2.0f);
    std::remove(path.c_str());
}

TEST(KSVParticleSet, StringTablesAreKeptAsTheFilesListThem)
{
    // Tables index their strings by position: a repeated entry (and in the
    // binary form an empty one) is data, not damage.
    const std::string geo = TempPath("tables.geo");
    // The table "a b a" has three entries, and point 0's value 2 names the second "a".
    ksvtest::WriteFile(geo,
                       "PGEOMETRY V5\nNPoints 2 NPrims 0\nNPointGroups 0 NPrimGroups 0\n"
                       "NPointAttrib 2 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\n"
                       "name 1 index 3 a b a\nm 1 float 0\n"
                       "0 0 0 1 (2 0.5)\n1 0 0 1 (1 1.5)\nbeginExtra\nendExtra\n");
    SetPtr g(KSVParticleSet::Read(geo.c_str()));
    ASSERT_NE(g.p, nullptr);
    Attr name, m;
    ASSERT_TRUE(g->AttributeInfo("name", name));
    ASSERT_TRUE(g->AttributeInfo("m", m));
    ASSERT_EQ(g->NumIndexedStrings(name), 3);
    EXPECT_STREQ(g->IndexedString(name, 2), "a");
    EXPECT_EQ(*g->Data<int32_t>(name, 0), 2);
    EXPECT_EQ(g->Data<float>(m, 1)[0], 1.5f);
    EXPECT_EQ(g->RegisterIndexedString(name, "a"), 0);  // lookups find the first entry

    // The binary form: the repeat written back, then its middle entry emptied.
    const std::string bgeo = TempPath("tables.bgeo");
    // Writing it in binary keeps all three entries.
    ASSERT_TRUE(KSVParticleSet::Write(bgeo.c_str(), *g.p, false));
    std::string bytes = ksvtest::ReadFile(bgeo);
    // Each table string is a 16-bit big-endian length followed by its bytes, so "\0\1b" is the
    // entry "b".
    const size_t entry = bytes.find(std::string("\0\1b", 3));
    ASSERT_NE(entry, std::string::npos);
    // Three bytes become the two-byte length 0: an empty entry, one byte shorter, after which
    // entry 2 and all later data must still be found.
    bytes.replace(entry, 3, std::string(2, '\0'));
    ksvtest::WriteFile(bgeo, bytes);
    SetPtr b(KSVParticleSet::Read(bgeo.c_str()));
    ASSERT_NE(b.p, nullptr);
    ASSERT_TRUE(b->AttributeInfo("name", name));
    ASSERT_EQ(b->NumIndexedStrings(name), 3);
    EXPECT_STREQ(b->IndexedString(name, 1), "");
    EXPECT_STREQ(b->IndexedString(name, 2), "a");
    // Point 0 still names index 2, the second "a".
    EXPECT_EQ(*b->Data<int32_t>(name, 0), 2);
    ASSERT_TRUE(b->AttributeInfo("m", m));
    EXPECT_EQ(b->Data<float>(m, 1)[0], 1.5f);
    std::remove(geo.c_str());
    std::remove(bgeo.c_str());

    // Another tool's file whose table starts with an empty string.
    const std::string scatter = KSV_SHARED_DATA_DIR "/particle-peers/partio/scatter.bgeo";
    // The peer file is optional data; the rest of the test is skipped without it.
    if (access(scatter.c_str(), R_OK) != 0) GTEST_SKIP() << "no peer files";
    SetPtr s(KSVParticleSet::Read(scatter.c_str()));
    ASSERT_NE(s.p, nullptr);
    EXPECT_EQ(s->NumParticles(), 25);
    Attr test;
    ASSERT_TRUE(s->AttributeInfo("test", test));
    ASSERT_EQ(s->NumIndexedStrings(test), 3);
    // The table's first entry is the empty string, kept as index 0.
    EXPECT_STREQ(s->IndexedString(test, 0), "");
    EXPECT_STREQ(s->IndexedString(test, 2), "hello");
}

TEST(KSVParticleSet, BgeoBytesAndRoundTrips)
{
    SetPtr s(SmallSet());
    const std::string path = TempPath("small.bgeo");
    ASSERT_TRUE(KSVParticleSet::Write(path.c_str(), *s.p, false));
    const std::string b = ksvtest::ReadFile(path);
    // Magic, 'V', version 5, then the counts, all big-endian.
    const unsigned char head[] = {'B', 'g', 'e', 'o', 'V', 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The header is 41 bytes: "Bgeo", "V", version 5, then eight counts in the text header's
    // order, so 2 points sit at bytes 9 to 12 and 4 point attributes at bytes 25 to 28.
    ASSERT_GE(b.size(), sizeof head);
    EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
    // The first dictionary entry: "v", 3 components, type 5 (vector), three zero defaults.
    const unsigned char v[] = {0, 1, 'v', 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The entry is 21 bytes: a 2-byte name length, the name, a 2-byte size, a 4-byte type and
    // three 4-byte defaults.
    EXPECT_EQ(std::memcmp(b.data() + sizeof head, v, sizeof v), 0);
    // The last point ends with its index value 0, then the empty extra section.
    EXPECT_EQ(b.substr(b.size() - 6), std::string("\0\0\0\0\0\xff", 6));
    SetPtr back(KSVParticleSet::Read(path.c_str()));
    ASSERT_NE(back.p, nullptr);
    ExpectSameSets(*s.p, *back.p);

    // Larger sets with every kind of value, through both formats.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1e6f, 1e6f);
    SetPtr big(KSVParticleSet::Create());
    Attr pos, c4, n2, w2;
    // Added as float 3, yet it reads back as a vector, as checked below.
    ASSERT_TRUE(big->AddAttribute("position", KSVParticleSet::typeFloat, 3, pos));
    ASSERT_TRUE(big->AddAttribute("Cd", KSVParticleSet::typeFloat, 4, c4));
    ASSERT_TRUE(big->AddAttribute("pair", KSVParticleSet::typeInt, 2, n2));
    ASSERT_TRUE(big->AddAttribute("uv", KSVParticleSet::typeVector, 2, w2));  // stored as floats
    ASSERT_EQ(big->AddParticles(1500), 0);
    for (int j = 0; j < 1500; ++j) {
        for (int k = 0; k < 3; ++k) big->DataWrite<float>(pos, j)[k] = u(rng);
        // Scaling by 1e-30 makes values of about 1e-24 and smaller, which the text format must
        // still reproduce bit for bit.
        for (int k = 0; k < 4; ++k) big->DataWrite<float>(c4, j)[k] = u(rng) * 1e-30f;
        // rng() gives full 32-bit values, so the cast covers the whole int range, negatives
        // included.
        big->DataWrite<int32_t>(n2, j)[0] = static_cast<int32_t>(rng());
        big->DataWrite<int32_t>(n2, j)[1] = -j;
        // An infinity at particle 7 must survive both formats.
        big->DataWrite<float>(w2, j)[1] = j == 7 ? INFINITY : u(rng);
    }
    // The upper-case variants show that extensions are matched without regard to case.
    for (const char* ext : {".geo", ".bgeo", ".GEO", ".BGeo"}) {
        SCOPED_TRACE(ext);
        const std::string p = TempPath(std::string("big") + ext);
        ASSERT_TRUE(KSVParticleSet::Write(p.c_str(), *big.p, false));
        SetPtr again(KSVParticleSet::Read(p.c_str()));
        ASSERT_NE(again.p, nullptr);
        ExpectSameSets(*big.p, *again.p);
        Attr readPos;
        ASSERT_TRUE(again->AttributeInfo("position", readPos));
        EXPECT_EQ(readPos.type, KSVParticleSet::typeVector);
        std::remove(p.c_str());
    }
    std::remove(path.c_str());
}

TEST(KSVParticleSet, UnsupportedExtensionsAndWrites)
{
    SetPtr s(SmallSet());
    // Each of these names is refused for writing and no file is created; a file under such a name
    // is not read even when its first line looks valid.
    for (const char* name : {"x.bgeo.gz", "x.geo.gz", "x.prt", "x.bin", "x.pts", "x.rib", "noextension", "x.geo.tmp"}) {
        const std::string p = TempPath(name);
        std::remove(p.c_str());
        EXPECT_FALSE(KSVParticleSet::Write(p.c_str(), *s.p, false)) << name;
        EXPECT_NE(access(p.c_str(), F_OK), 0) << name;
        ksvtest::WriteFile(p, std::string("PGEOMETRY V5\n"));
        EXPECT_EQ(KSVParticleSet::Read(p.c_str()), nullptr) << name;
        std::remove(p.c_str());
    }
    // A null path and a path with no file both give null.
    EXPECT_EQ(KSVParticleSet::Read(nullptr), nullptr);
    EXPECT_EQ(KSVParticleSet::Read(TempPath("missing.bgeo").c_str()), nullptr);
    const std::string fifo = TempPath("pipe.geo");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(KSVParticleSet::Read(fifo.c_str()), nullptr);  // at once, without a writer
    std::remove(fifo.c_str());

    // Compression asked for, names that are no single token, a position that is no 3-vector: nothing written.
    const std::string p = TempPath("refused.geo");
    // Each refused write below must leave these "old" contents, checked after the last one.
    ksvtest::WriteFile(p, std::string("old"));
    // true asks for compression, which Write refuses.
    EXPECT_FALSE(KSVParticleSet::Write(p.c_str(), *s.p, true));
    SetPtr spaced(KSVParticleSet::Create());
    Attr a;
    ASSERT_TRUE(spaced->AddAttribute("two words", KSVParticleSet::typeFloat, 1, a));
    // A name with a space is refused.
    EXPECT_FALSE(KSVParticleSet::Write(p.c_str(), *spaced.p, false));
    SetPtr quoted(KSVParticleSet::Create());
    ASSERT_TRUE(quoted->AddAttribute("s", KSVParticleSet::typeIndexedString, 1, a));
    ASSERT_EQ(quoted->RegisterIndexedString(a, "has (brackets)"), 0);
    // A table string with brackets is refused.
    EXPECT_FALSE(KSVParticleSet::Write(p.c_str(), *quoted.p, false));
    SetPtr flat(KSVParticleSet::Create());
    ASSERT_TRUE(flat->AddAttribute("position", KSVParticleSet::typeInt, 3, a));
    // A position of ints is refused even with 3 components.
    EXPECT_FALSE(KSVParticleSet::Write(p.c_str(), *flat.p, false));
    EXPECT_EQ(ReadText(p), "old");

    // A set without positions puts its points at the origin.
    SetPtr bare(KSVParticleSet::Create());
    ASSERT_TRUE(bare->AddAttribute("id", KSVParticleSet::typeInt, 1, a));
    ASSERT_EQ(bare->AddParticles(2), 0);
    // A set with no position attribute still writes; reading it back adds position at the origin.
    ASSERT_TRUE(KSVParticleSet::Write(p.c_str(), *bare.p, false));
    SetPtr back(KSVParticleSet::Read(p.c_str()));
    ASSERT_NE(back.p, nullptr);
    Attr pos;
    ASSERT_TRUE(back->AttributeInfo("position", pos));
    EXPECT_EQ(back->Data<float>(pos, 1)[2], 0.0f);

    // A write cut off part-way keeps the previous file.
    const std::string dir = TempPath("cut");
    mkdir(dir.c_str(), 0700);
    for (const char* ext : {".geo", ".bgeo"}) {
        const std::string target = dir + "/cut" + ext;
        ksvtest::WriteFile(target, std::string("previous"));
        SetPtr many(KSVParticleSet::Create());
        ASSERT_TRUE(many->AddAttribute("position", KSVParticleSet::typeVector, 3, a));
        ASSERT_EQ(many->AddParticles(100000), 0);
        {
            // Caps written file size at 32 KiB for this scope, far less than 100,000 points need,
            // so the write fails part-way.
            ksvtest::FileSizeLimit limit(32 * 1024);
            EXPECT_FALSE(KSVParticleSet::Write(target.c_str(), *many.p, false));
        }
        // The target keeps its previous contents.
        EXPECT_EQ(ReadText(target), "previous");
        std::remove(target.c_str());
    }
    // With the targets removed the folder is empty, so the failed writes left no partial or
    // temporary file beside them.
    EXPECT_TRUE(ksvtest::ListFolder(dir).empty());
    rmdir(dir.c_str());
    std::remove(p.c_str());
}

TEST(KSVParticleSet, DamagedFilesReadAsNull)
{
    struct Case
    {
        const char* what;
        std::string text;
    };
    const std::string header = "PGEOMETRY V5\nNPoints 1 NPrims 0\nNPointGroups 0 NPrimGroups 0\n";
    // Every case must read as null; e.g. "points past the text" promises two billion points after
    // a single point line, and "int with a fraction" gives an int attribute the value 1.5.
    const Case cases[] = {
        {"no magic", "PGEOMETRY\n"},
        {"counts out of order", "PGEOMETRY V5\nNPrims 1 NPoints 0\n"},
        {"negative points", "PGEOMETRY V5\nNPoints -1 NPrims 0\nNPointGroups 0 NPrimGroups 0\nNPointAttrib 0 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\n"},
        {"points past the text", "PGEOMETRY V5\nNPoints 2000000000 NPrims 0\nNPointGroups 0 NPrimGroups 0\nNPointAttrib 0 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\n0 0 0 1\n"},
        {"attributes past the text", header + "NPointAttrib 2000000000 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\n"},
        {"string attribute", header + "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\ns 1 string \"\"\n0 0 0 1 (\"x\")\n"},
        {"size 0", header + "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\nm 0 float\n0 0 0 1 ()\n"},
        {"huge size", header + "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\nm 99999999 float 0\n"},
        {"a second position", header + "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\nposition 3 vector 0 0 0\n0 0 0 1 (1 2 3)\n"},
        {"a name twice", header + "NPointAttrib 2 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\nm 1 float 0\nm 1 float 0\n0 0 0 1 (1 2)\n"},
        {"index strings past the text", header + "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\nn 1 index 2000000000 a\n"},
        {"missing bracket", header + "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\nm 1 float 0\n0 0 0 1 1\n"},
        {"too few values", header + "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\nm 2 float 0 0\n0 0 0 1 (1)\n"},
        {"not a number", header + "NPointAttrib 0 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\n0 zero 0 1\n"},
        {"int with a fraction", header + "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\nPointAttrib\nid 1 int 0\n0 0 0 1 (1.5)\n"},
    };
    const std::string path = TempPath("damaged.geo");
    for (const Case& t : cases) {
        ksvtest::WriteFile(path, t.text);
        EXPECT_EQ(KSVParticleSet::Read(path.c_str()), nullptr) << t.what;
    }

    // Every cut of valid files: null or a complete set, never a fault.
    SetPtr s(SmallSet());
    for (const char* ext : {".geo", ".bgeo"}) {
        const std::string good = TempPath(std::string("whole") + ext), cut = TempPath(std::string("cut") + ext);
        ASSERT_TRUE(KSVParticleSet::Write(good.c_str(), *s.p, false));
        const std::string bytes = ksvtest::ReadFile(good);
        ksvtest::WriteFile(cut, bytes);
        // n-- > 0 runs n from size - 1 down to 0 without wrapping the unsigned count.
        for (size_t n = bytes.size(); n-- > 0;) {
            // The same file is cut one byte shorter on each pass.
            ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(n)), 0);  // shorter each time, no rewrite
            KSVParticleSet* r = KSVParticleSet::Read(cut.c_str());
            // A read that succeeds must hold the complete set.
            if (r) {
                EXPECT_EQ(r->NumParticles(), 2) << ext << " cut at " << n;
                r->Release();
            }
        }
        std::remove(good.c_str());
        std::remove(cut.c_str());
    }

    // Binary counts that promise more than the file holds.
    const std::string bin = TempPath("damaged.bgeo");
    // "BgeoV" followed by the 32-bit version 5.
    std::string b("BgeoV\0\0\0\5", 9);
    // Eight counts, 0x7FFFFFFF points first, with nothing after them.
    const uint32_t counts[8] = {0x7FFFFFFF, 0, 0, 0, 0, 0, 0, 0};
    // Each count is appended high byte first.
    for (uint32_t c : counts) b += std::string{char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
    ksvtest::WriteFile(bin, b);
    EXPECT_EQ(KSVParticleSet::Read(bin.c_str()), nullptr);
    // Byte 28 is the low byte of the fifth count, the point attributes, now 1.
    b[9 + 16 + 3] = 1;  // one attribute whose name length runs past the end
    // The attribute's name length is 0x7FFF with no name bytes after it.
    b += std::string("\x7f\xff", 2);
    ksvtest::WriteFile(bin, b);
    EXPECT_EQ(KSVParticleSet::Read(bin.c_str()), nullptr);
    std::remove(bin.c_str());
    std::remove(path.c_str());
}
