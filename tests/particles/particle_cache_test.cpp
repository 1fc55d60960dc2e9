// Particle cache files through KSVParticle: extension rules, typed channels
// written and read, name alternatives, messages, and conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/particles/KSVParticle.h"
#include "ksvlib/particles/KSVParticleSet.h"
#include "mesh/file_util.h"

namespace {

typedef KSVParticleSet::m_struct_Attribute Attr;

// All temporary files of these tests share the "pcache" area.
std::string TempPath(const std::string& name) { return ksvtest::TempPath("pcache", name); }

// One channel to save.
struct Channel
{
    std::string name;
    ksv_enum_dataTypeFormats type;
    const void* data;
    // A count of 1 applies the one value to every particle. A count of 0 or less leaves the
    // channel out.
    int count;
};

// The names, types, data and counts are split into the parallel arrays the API takes. The strings
// stay alive because channels outlives the call. The last argument is false here; the refusal
// tests show that true makes the same call return 48.
int Save(const std::string& path, const std::vector<Channel>& channels, char* message = nullptr)
{
    std::vector<char*> names;
    std::vector<ksv_enum_dataTypeFormats> types;
    std::vector<const void*> data;
    std::vector<int> counts;
    for (const Channel& c : channels) {
        names.push_back(const_cast<char*>(c.name.c_str()));
        types.push_back(c.type);
        data.push_back(c.data);
        counts.push_back(c.count);
    }
    return KSVParticle::SaveDataAsParticleCacheFile(path.c_str(), static_cast<int>(channels.size()), names.data(),
                                                    types.data(), data.data(), counts.data(), message, false);
}

// Reads channels; the arrays are freed through `memory` by the caller.
struct Got
{
    // -99 and -1 show that GetDataFromParticleCacheFile never ran or never set them.
    int rc = -99;
    int n = -1;
    std::vector<void*> arrays;
    std::string message;
};

Got Get(const std::string& path, KSVMemory& memory, const std::vector<std::pair<std::string, ksv_enum_dataTypeFormats>>& want)
{
    Got g;
    std::vector<char*> names;
    std::vector<ksv_enum_dataTypeFormats> types;
    for (const auto& w : want) {
        names.push_back(const_cast<char*>(w.first.c_str()));
        types.push_back(w.second);
    }
    // Each output starts as the non-null value 1. A null afterwards therefore proves the function
    // itself cleared it.
    g.arrays.assign(want.size(), reinterpret_cast<void*>(1));
    std::vector<void**> outs;
    for (void*& a : g.arrays) outs.push_back(&a);
    char message[KSVParticle::kMessageCapacity];
    // Filling the buffer with 'x' makes a message the function never wrote, or never terminated,
    // show up in the comparison.
    std::memset(message, 'x', sizeof message);
    g.rc = KSVParticle::GetDataFromParticleCacheFile(path.c_str(), memory, static_cast<int>(want.size()), names.data(),
                                                     types.data(), g.n, outs.data(), message);
    g.message = message;
    return g;
}

void FreeAll(KSVMemory& memory, Got& g)
{
    // The arrays were allocated through memory, so they must go back through it for currentBytes
    // to return to 0.
    for (void*& a : g.arrays) ksvmem::Free(memory, a);
}

struct SetPtr
{
    KSVParticleSet* p;
    explicit SetPtr(KSVParticleSet* s) : p(s) {}
    ~SetPtr()
    {
        // A null set, from a failed Read, is skipped.
        if (p) p->Release();
    }
    KSVParticleSet* operator->() const { return p; }
};

}  // namespace

TEST(ParticleCache, ExtensionRules)
{
    struct Case
    {
        const char* path;
        int read, write;
    };
    // Read and write are checked separately. 0 accepts the format for that direction, 54 refuses
    // it, and 51 means there is no extension. Matching ignores case, and only the last dot counts,
    // so "x.tar.prt" is treated as ".prt". Note that ".rib" is refused for reading but accepted
    // for writing, while ".pts", ".mc" and ".hclassic" are the reverse.
    const Case cases[] = {
        {"a.prt", 54, 54},        {"a.PDB", 54, 54},     {"a.bgeo", 0, 0},       {"a.geo", 0, 0},
        {"a.rib", 54, 0},         {"a.pts", 0, 54},      {"a.icecache", 54, 54}, {"a.pda", 54, 54},
        {"a.pdc", 54, 54},        {"a.mc", 0, 54},       {"a.hclassic", 0, 54},  {"a.BHCLASSIC", 0, 54},
        {"dir.v2/a.bgeo.gz", 0, 0}, {"noext", 51, 51},   {"x.tar.prt", 54, 54},
    };
    for (const Case& t : cases) {
        char* ext = nullptr;
        EXPECT_EQ(KSVParticle::CheckParticleCacheFileExtension(t.path, true, ext), t.read) << t.path;
        // ext points into the given path at its last dot, or is null when there is none. For
        // "a.bgeo.gz" that is ".gz".
        EXPECT_EQ(ext, std::strrchr(t.path, '.')) << t.path;
        EXPECT_EQ(KSVParticle::CheckParticleCacheFileExtension(t.path, false, ext), t.write) << t.path;
    }
    char* ext = reinterpret_cast<char*>(1);
    // A null path returns 20.
    EXPECT_EQ(KSVParticle::CheckParticleCacheFileExtension(nullptr, true, ext), 20);
}

TEST(ParticleCache, SaveWritesEveryElementType)
{
    const std::string path = TempPath("types.bgeo");
    const float v3[6] = {1, 2, 3, 4, 5, 6};
    const KSVHalf h3[6] = {KSVHalf(0.5f), KSVHalf(-1.0f), KSVHalf(2.0f), KSVHalf(3.0f), KSVHalf(4.0f), KSVHalf(5.0f)};
    const float c4[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    const KSVHalf h4[8] = {KSVHalf(1.0f), KSVHalf(0.25f), KSVHalf(0.0f), KSVHalf(1.0f),
                           KSVHalf(0.5f), KSVHalf(0.5f),  KSVHalf(0.5f), KSVHalf(0.5f)};
    const KSVHalf h1[2] = {KSVHalf(0.125f), KSVHalf(-8.0f)};
    const int8_t i8[2] = {-5, 100};
    const uint8_t u8[2] = {200, 7};
    const int32_t i32[2] = {-70000, 70000};
    const uint32_t u32[2] = {1, 2};
    const float f1[2] = {1.5f, -2.5f};
    const double d1[2] = {0.1, 1e300};
    // There is one channel of each supported element type, plus one with count 0 and one with an
    // empty name. Neither of those two may reach the file.
    const std::vector<Channel> channels = {
        {"PointPosition", ksv_dataTypeVector3f, v3, 2}, {"vh", ksv_dataTypeVector3h, h3, 2},
        {"Cd", ksv_dataTypeColor4f, c4, 2},            {"Ch", ksv_dataTypeColor4h, h4, 2},
        {"half", ksv_dataTypeHalf, h1, 2},             {"i8", ksv_dataTypeInt8, i8, 2},
        {"u8", ksv_dataTypeUInt8, u8, 2},              {"i32", ksv_dataTypeInt32, i32, 2},
        {"u32", ksv_dataTypeUInt32, u32, 2},           {"f", ksv_dataTypeFloat, f1, 2},
        {"d", ksv_dataTypeDouble, d1, 2},              {"skipped", ksv_dataTypeFloat, f1, 0},
        {"", ksv_dataTypeFloat, f1, 2},
    };
    char message[KSVParticle::kMessageCapacity];
    ASSERT_EQ(Save(path, channels, message), 0) << message;
    EXPECT_STREQ(message, "");
    SetPtr s(KSVParticleSet::Read(path.c_str()));
    ASSERT_NE(s.p, nullptr);
    EXPECT_EQ(s->NumParticles(), 2);
    EXPECT_EQ(s->NumAttributes(), 11);  // the skipped and the unnamed channel are not written
    struct Want
    {
        const char* name;
        KSVParticleSet::m_enum_attributeTypes type;
        int count;
        std::vector<float> floats;  // particle 1 (or ints as floats)
    };
    // "PointPosition" is stored as "position". Three-component types become vectors,
    // four-component colours become four floats, and all integer types become ints.
    const Want wants[] = {
        {"position", KSVParticleSet::typeVector, 3, {4, 5, 6}},
        {"vh", KSVParticleSet::typeVector, 3, {3, 4, 5}},
        {"Cd", KSVParticleSet::typeFloat, 4, {0.5f, 0.6f, 0.7f, 0.8f}},
        {"Ch", KSVParticleSet::typeFloat, 4, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"half", KSVParticleSet::typeFloat, 1, {-8}},
        {"i8", KSVParticleSet::typeInt, 1, {100}},
        {"u8", KSVParticleSet::typeInt, 1, {7}},
        {"i32", KSVParticleSet::typeInt, 1, {70000}},
        {"u32", KSVParticleSet::typeInt, 1, {2}},
        {"f", KSVParticleSet::typeFloat, 1, {-2.5f}},
        {"d", KSVParticleSet::typeFloat, 1, {static_cast<float>(1e300)}},
    };
    for (const Want& w : wants) {
        Attr a;
        ASSERT_TRUE(s->AttributeInfo(w.name, a)) << w.name;
        EXPECT_EQ(a.type, w.type) << w.name;
        ASSERT_EQ(a.count, w.count) << w.name;
        std::vector<float> got(a.count);
        const KSVParticleSet::ParticleIndex one = 1;
        // This reads particle 1 only, through a one-element index list.
        ASSERT_TRUE(s->DataAsFloat(a, 1, &one, true, got.data()));
        EXPECT_EQ(got, w.floats) << w.name;
    }
    Attr a;
    ASSERT_TRUE(s->AttributeInfo("i8", a));
    // int8 -5 read back as int32 stays -5, while uint8 200 reads back as 200 and not -56.
    EXPECT_EQ(*s->Data<int32_t>(a, 0), -5);   // sign-extended
    ASSERT_TRUE(s->AttributeInfo("u8", a));
    EXPECT_EQ(*s->Data<int32_t>(a, 0), 200);  // zero-extended
    std::remove(path.c_str());
}

TEST(ParticleCache, SaveCountsNamesAndRefusals)
{
    const std::string path = TempPath("counts.geo");
    const float one = 9.0f;
    const float five[5] = {1, 2, 3, 4, 5};
    char message[KSVParticle::kMessageCapacity];
    // A count of 1 is one value for every particle; the largest count is the particle count.
    ASSERT_EQ(Save(path, {{"mass", ksv_dataTypeFloat, &one, 1}, {"id5", ksv_dataTypeFloat, five, 5}}, message), 0);
    {
        SetPtr s(KSVParticleSet::Read(path.c_str()));
        ASSERT_NE(s.p, nullptr);
        EXPECT_EQ(s->NumParticles(), 5);
        Attr a;
        ASSERT_TRUE(s->AttributeInfo("mass", a));
        for (int j = 0; j < 5; ++j) EXPECT_EQ(*s->Data<float>(a, j), 9.0f);
    }
    // "PointPosition" in any case becomes "position"; the duplicate test sees the names as passed.
    const float xyz[3] = {1, 2, 3};
    // The name matches "PointPosition" regardless of case, and the attribute is still named
    // "position".
    ASSERT_EQ(Save(path, {{"pOINTpOSITION", ksv_dataTypeVector3f, xyz, 1}}), 0);
    {
        SetPtr s(KSVParticleSet::Read(path.c_str()));
        Attr a;
        ASSERT_TRUE(s.p && s->AttributeInfo("position", a));
        EXPECT_EQ(s->Data<float>(a, 0)[2], 3.0f);
    }
    // The file now holds "kept". Every later failing save must leave it untouched, which is
    // checked at the end.
    ksvtest::WriteFile(path, std::string("kept"));
    // "PointPosition" and "position" differ as passed, so the duplicate check lets them through.
    // The clash only appears when the second attribute is added, which returns -1 with that
    // message.
    EXPECT_EQ(Save(path, {{"PointPosition", ksv_dataTypeVector3f, xyz, 1}, {"position", ksv_dataTypeVector3f, xyz, 1}}, message), -1);
    EXPECT_STREQ(message, "the data \"position\" cannot be added (attribute \"position\").");

    struct Case
    {
        const char* what;
        std::string path;
        std::vector<Channel> channels;
        int rc;
        const char* message;
    };
    const int32_t ints[5] = {1, 2, 3, 4, 5};
    // Channel counts must be 1 or the largest count; 3 against 5 is refused. A repeated name is
    // refused even when its second use has count 0. When all counts are 0 or negative there are no
    // particles. ".prt" fails the write-side extension check with 54. ".bin" and ".bgeo.gz" pass
    // that check but fail in the writer with 48.
    const Case cases[] = {
        {"no particles", path, {{"a", ksv_dataTypeFloat, five, 0}, {"b", ksv_dataTypeFloat, five, -3}}, -1, "no particles contained in data."},
        {"wrong count", path, {{"a", ksv_dataTypeFloat, five, 5}, {"b", ksv_dataTypeFloat, five, 3}}, -1, "the data \"b\" has the wrong count."},
        {"named twice", path, {{"a", ksv_dataTypeFloat, five, 5}, {"a", ksv_dataTypeInt32, ints, 0}}, -1, "the data \"a\" is specified more than once."},
        {"type outside the table", path, {{"a", ksv_dataTypeFloat, five, 5}, {"m", ksv_dataTypeMatrix3f, five, 1}}, -1, "the data \"m\" has an unsupported data type."},
        {"refused extension", TempPath("x.prt"), {{"a", ksv_dataTypeFloat, five, 5}}, 54, "the particle file format \".prt\" is not valid."},
        {"no extension", TempPath("x"), {{"a", ksv_dataTypeFloat, five, 5}}, 51, "the particle file format \"(none)\" is not valid."},
        {"no writer for it", TempPath("x.bin"), {{"a", ksv_dataTypeFloat, five, 5}}, 48, "Partio::write() failed."},
        {"gzip", TempPath("x.bgeo.gz"), {{"a", ksv_dataTypeFloat, five, 5}}, 48, "Partio::write() failed."},
    };
    for (const Case& t : cases) {
        // The buffer is refilled before every case, so each message must be freshly written.
        std::memset(message, 'x', sizeof message);
        EXPECT_EQ(Save(t.path, t.channels, message), t.rc) << t.what;
        EXPECT_STREQ(message, t.message) << t.what;
    }
    EXPECT_EQ(ksvtest::ReadFile(path), "kept");
    // The failed write to ".bin" left no file behind.
    EXPECT_NE(access(TempPath("x.bin").c_str(), F_OK), 0);

    // Missing arrays: 20 without a message.
    char* names[1] = {const_cast<char*>("a")};
    const ksv_enum_dataTypeFormats types[1] = {ksv_dataTypeFloat};
    const void* data[1] = {five};
    const void* noData[1] = {nullptr};
    const int counts[1] = {5}, zero[1] = {0};
    char* noName[1] = {nullptr};
    // A null path, a channel count of 0, a null name, or null data with a nonzero count each give
    // 20. A null message buffer is accepted.
    EXPECT_EQ(KSVParticle::SaveDataAsParticleCacheFile(nullptr, 1, names, types, data, counts, nullptr, false), 20);
    EXPECT_EQ(KSVParticle::SaveDataAsParticleCacheFile(path.c_str(), 0, names, types, data, counts, nullptr, false), 20);
    EXPECT_EQ(KSVParticle::SaveDataAsParticleCacheFile(path.c_str(), 1, noName, types, data, counts, nullptr, false), 20);
    EXPECT_EQ(KSVParticle::SaveDataAsParticleCacheFile(path.c_str(), 1, names, types, noData, counts, nullptr, false), 20);
    // Null data with count 0 passes the argument checks but leaves no particles, which gives -1.
    EXPECT_EQ(KSVParticle::SaveDataAsParticleCacheFile(path.c_str(), 1, names, types, noData, zero, nullptr, false), -1);
    // Passing true as the last argument gives 48, and the "kept" file is still intact.
    EXPECT_EQ(KSVParticle::SaveDataAsParticleCacheFile(path.c_str(), 1, names, types, data, counts, nullptr, true), 48);
    EXPECT_EQ(ksvtest::ReadFile(path), "kept");
    std::remove(path.c_str());
}

TEST(ParticleCache, ReadChannelsByAlternatives)
{
    const std::string path = TempPath("read.bgeo");
    const float vel[6] = {1, 2, 3, 4, 5, 6};
    const float rgb[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    const int32_t ids[2] = {11, 12};
    const float mass[2] = {0.5f, 0.75f};
    ASSERT_EQ(Save(path, {{"velocity", ksv_dataTypeVector3f, vel, 2},
                          {"id", ksv_dataTypeInt32, ids, 2},
                          {"mass", ksv_dataTypeFloat, mass, 2}}),
              0);
    // A three-component colour attribute, written through the set.
    {
        SetPtr s(KSVParticleSet::Read(path.c_str()));
        Attr cd;
        ASSERT_TRUE(s->AddAttribute("Cd", KSVParticleSet::typeFloat, 3, cd));
        // 12 bytes is three floats per particle, filling the three-component Cd of particles 0 and
        // 1.
        std::memcpy(s->DataWrite<float>(cd, 0), rgb, 12);
        std::memcpy(s->DataWrite<float>(cd, 1), rgb + 3, 12);
        // The set is written back over the same path, so the file now holds Cd as well.
        ASSERT_TRUE(KSVParticleSet::Write(path.c_str(), *s.p, false));
    }

    KSVMemory mem;
    // Commas separate alternatives, tried in order. A "(non-critical)" alternative may be missing
    // without failing the read. A name with no alternative found, like "nothing(non-critical)" or
    // "", yields a null array and rc 0. A three-component Cd fills a Color4f with alpha 1. An
    // int32 attribute can be read as float.
    Got g = Get(path, mem, {{"v(non-critical),velocity", ksv_dataTypeVector3f},
                            {"Cd", ksv_dataTypeColor4f},
                            {"nothing(non-critical)", ksv_dataTypeFloat},
                            {"", ksv_dataTypeFloat},
                            {"id", ksv_dataTypeInt32},
                            {"mass,id", ksv_dataTypeFloat},
                            {"id", ksv_dataTypeFloat}});
    ASSERT_EQ(g.rc, 0) << g.message;
    EXPECT_EQ(g.message, "");
    EXPECT_EQ(g.n, 2);
    const float* v = static_cast<const float*>(g.arrays[0]);
    ASSERT_NE(v, nullptr);
    // v[5] is the z component of particle 1 in the packed xyz array.
    EXPECT_EQ(v[5], 6.0f);
    const KSVColor4f* c = static_cast<const KSVColor4f*>(g.arrays[1]);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[0].r, 0.1f);
    EXPECT_EQ(c[1].b, 0.6f);
    EXPECT_EQ(c[0].a, 1.0f);
    EXPECT_EQ(c[1].a, 1.0f);
    EXPECT_EQ(g.arrays[2], nullptr);
    EXPECT_EQ(g.arrays[3], nullptr);
    EXPECT_EQ(static_cast<const int32_t*>(g.arrays[4])[1], 12);
    EXPECT_EQ(static_cast<const float*>(g.arrays[5])[1], 0.75f);
    EXPECT_EQ(static_cast<const float*>(g.arrays[6])[0], 11.0f);  // integers read as floats
    // Every returned array is counted in mem, and freeing them brings the count back to 0.
    EXPECT_GT(mem.currentBytes, 0);
    FreeAll(mem, g);
    EXPECT_EQ(mem.currentBytes, 0);

    // A missing name lists what the file has; later channels are not read.
    g = Get(path, mem, {{"mass", ksv_dataTypeFloat}, {"vel(non-critical),speed", ksv_dataTypeFloat}, {"id", ksv_dataTypeInt32}});
    EXPECT_EQ(g.rc, 26);
    EXPECT_EQ(g.message, "could not find data \"speed\". Available attributes: \"position\" \"velocity\" \"id\" \"mass\" \"Cd\"");
    EXPECT_NE(g.arrays[0], nullptr);  // read before the failure, the caller's to free
    // The read stops at the failing channel, so "id" is never allocated.
    EXPECT_EQ(g.arrays[2], nullptr);
    FreeAll(mem, g);

    // Types the table cannot convert: the channel's array is already there.
    g = Get(path, mem, {{"mass", ksv_dataTypeVector3f}});
    EXPECT_EQ(g.rc, 16);
    EXPECT_EQ(g.message, "the source data \"mass\" cannot be converted into the destination data.");
    EXPECT_NE(g.arrays[0], nullptr);
    FreeAll(mem, g);
    // These destination types are also refused for a float attribute.
    for (ksv_enum_dataTypeFormats t : {ksv_dataTypeHalf, ksv_dataTypeDouble, ksv_dataTypeUInt8, ksv_dataTypeVector3h}) {
        g = Get(path, mem, {{"mass", t}});
        EXPECT_EQ(g.rc, 16) << t;
        FreeAll(mem, g);
    }
    g = Get(path, mem, {{"mass", ksv_dataTypeInt32}});  // a float attribute into integers
    EXPECT_EQ(g.rc, 16);
    FreeAll(mem, g);

    // A name alternative past 255 characters.
    g = Get(path, mem, {{"mass," + std::string(256, 'n'), ksv_dataTypeFloat}});
    EXPECT_EQ(g.rc, 0);  // the first alternative was found: the long one is never looked at
    FreeAll(mem, g);
    g = Get(path, mem, {{std::string(256, 'n') + ",mass", ksv_dataTypeFloat}});
    // A first alternative of 256 characters gives 7 before any lookup.
    EXPECT_EQ(g.rc, 7);
    FreeAll(mem, g);
    // The suffix counts toward the limit: 255 characters plus "(non-critical)" already exceed it.
    g = Get(path, mem, {{std::string(255, 'n') + "(non-critical),mass", ksv_dataTypeFloat}});
    EXPECT_EQ(g.rc, 7);  // the limit holds for the alternative as written
    FreeAll(mem, g);

    // Memory refused.
    mem.limitOn = 1;
    // An 8-byte limit refuses the mass array, which gives 10.
    mem.limitBytes = 8;
    g = Get(path, mem, {{"mass", ksv_dataTypeFloat}});
    EXPECT_EQ(g.rc, 10);
    FreeAll(mem, g);
    mem.limitOn = 0;
    // The refused read left nothing allocated.
    EXPECT_EQ(mem.currentBytes, 0);
    std::remove(path.c_str());
}

TEST(ParticleCache, ReadRefusalsAndMessages)
{
    KSVMemory mem;
    const std::string path = TempPath("refusals.geo");
    const float five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(Save(path, {{"m", ksv_dataTypeFloat, five, 5}}), 0);

    // A missing file gives 45 with its own message and sets the particle count to 0.
    Got g = Get(TempPath("missing.geo"), mem, {{"m", ksv_dataTypeFloat}});
    EXPECT_EQ(g.rc, 45);
    EXPECT_EQ(g.message, "possibly wrong filename (i.e. file not found).");
    EXPECT_EQ(g.n, 0);
    const std::string txt = TempPath("exists.txt");
    ksvtest::WriteFile(txt, std::string("1 2 3\n"));
    // An existing file that cannot be parsed also gives 45, but with a different message.
    g = Get(txt, mem, {{"m", ksv_dataTypeFloat}});
    EXPECT_EQ(g.rc, 45);
    EXPECT_EQ(g.message, "possibly unsupported file format.");
    // ".rib" is refused for reading, as in ExtensionRules.
    g = Get(TempPath("x.rib"), mem, {{"m", ksv_dataTypeFloat}});
    EXPECT_EQ(g.rc, 54);
    EXPECT_EQ(g.message, "the particle file format \".rib\" is not valid.");
    EXPECT_EQ(g.arrays[0], nullptr);  // outputs are set to null before anything else can fail

    // An indexed-string attribute cannot be read as numbers.
    {
        SetPtr s(KSVParticleSet::Read(path.c_str()));
        Attr a;
        // The indexed-string attribute is added with no particles changed, and the file is
        // rewritten with it.
        ASSERT_TRUE(s->AddAttribute("name", KSVParticleSet::typeIndexedString, 1, a));
        ASSERT_TRUE(KSVParticleSet::Write(path.c_str(), *s.p, false));
    }
    g = Get(path, mem, {{"name", ksv_dataTypeInt32}});
    // Unlike a failed conversion, this refusal leaves the output array null.
    EXPECT_EQ(g.rc, 16);
    EXPECT_EQ(g.message, "data \"name\" has unsupported or corrupt type.");
    EXPECT_EQ(g.arrays[0], nullptr);

    // Null arguments, in the order they are checked.
    char* names[1] = {const_cast<char*>("m")};
    char* noName[1] = {nullptr};
    const ksv_enum_dataTypeFormats types[1] = {ksv_dataTypeFloat};
    void* out = reinterpret_cast<void*>(1);
    void** outs[1] = {&out};
    void** noOut[1] = {nullptr};
    int n = 5;
    char message[KSVParticle::kMessageCapacity];
    // Zero channels with all pointers null returns 0 and sets n to 0. This is checked before the
    // path is looked at.
    EXPECT_EQ(KSVParticle::GetDataFromParticleCacheFile(nullptr, mem, 0, nullptr, nullptr, n, nullptr, message), 0);
    EXPECT_EQ(n, 0);
    // With one channel requested, a null path gives 20.
    EXPECT_EQ(KSVParticle::GetDataFromParticleCacheFile(nullptr, mem, 1, names, types, n, outs, message), 20);
    EXPECT_EQ(KSVParticle::GetDataFromParticleCacheFile(path.c_str(), mem, 1, names, types, n, nullptr, message), 7);
    EXPECT_STREQ(message, "out_dataPointers is equal NULL.");
    EXPECT_EQ(KSVParticle::GetDataFromParticleCacheFile(path.c_str(), mem, 1, names, types, n, noOut, message), 7);
    EXPECT_STREQ(message, "out_dataPointers[0] is equal NULL.");
    EXPECT_EQ(KSVParticle::GetDataFromParticleCacheFile(path.c_str(), mem, 1, nullptr, types, n, outs, message), 7);
    EXPECT_STREQ(message, "in_dataNames is equal NULL.");
    // The output was cleared by the call that refused the null names array. Outputs are set before
    // the names are inspected.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KSVParticle::GetDataFromParticleCacheFile(path.c_str(), mem, 1, noName, types, n, outs, message), 7);
    EXPECT_STREQ(message, "in_dataNames[0] is equal NULL.");
    // A null types array with a null message buffer still returns 7.
    EXPECT_EQ(KSVParticle::GetDataFromParticleCacheFile(path.c_str(), mem, 1, names, nullptr, n, outs, nullptr), 7);

    // A file with many long attribute names: the message stops at its capacity.
    {
        SetPtr s(KSVParticleSet::Create());
        // Sixty names of 61 or 62 characters each make the list of available attributes far longer
        // than the message capacity.
        for (int i = 0; i < 60; ++i) {
            Attr a;
            ASSERT_TRUE(s->AddAttribute((std::string(60, 'a') + std::to_string(i)).c_str(), KSVParticleSet::typeFloat, 1, a));
        }
        ASSERT_EQ(s->AddParticles(1), 0);
        ASSERT_TRUE(KSVParticleSet::Write(path.c_str(), *s.p, false));
    }
    // The buffer is longer than the capacity and filled with '#'. This shows where the function
    // stopped writing.
    std::vector<char> big(KSVParticle::kMessageCapacity + 64, '#');
    char* missing[1] = {const_cast<char*>("missing")};
    EXPECT_EQ(KSVParticle::GetDataFromParticleCacheFile(path.c_str(), mem, 1, missing, types, n, outs, big.data()), 26);
    // The message is cut to capacity - 1 characters plus the terminator.
    EXPECT_EQ(std::strlen(big.data()), static_cast<size_t>(KSVParticle::kMessageCapacity - 1));
    EXPECT_EQ(big[KSVParticle::kMessageCapacity], '#');  // nothing past the capacity
    EXPECT_EQ(std::string(big.data()).rfind("could not find data \"missing\". Available attributes: \"position\"", 0), 0u);
    // None of the failed reads in this function left memory held in mem.
    EXPECT_EQ(mem.currentBytes, 0);
    std::remove(path.c_str());
    std::remove(txt.c_str());
}

TEST(ParticleCache, AFileWithAnEmptyTableStringReadsItsNumbers)
{
    // Only the string attribute is refused; the numeric ones read.
    const std::string scatter = KSV_SHARED_DATA_DIR "/particle-peers/partio/scatter.bgeo";
    // The peer file is optional; without it the test is skipped, not failed.
    if (access(scatter.c_str(), R_OK) != 0) GTEST_SKIP() << "no peer files";
    KSVMemory memory;
    Got g = Get(scatter, memory, {{"position", ksv_dataTypeVector3f}, {"id", ksv_dataTypeInt32},
                                  {"Cd", ksv_dataTypeColor4f}});
    ASSERT_EQ(g.rc, 0) << g.message;
    ASSERT_EQ(g.n, 25);
    // The 25th particle has id 24.
    EXPECT_EQ(static_cast<const int32_t*>(g.arrays[1])[24], 24);
    EXPECT_EQ(static_cast<const float*>(g.arrays[2])[3], 1.0f);  // alpha of the first colour
    EXPECT_GT(static_cast<const float*>(g.arrays[2])[0], 0.0f);
    FreeAll(memory, g);
    // "test" is the string attribute, and reading it gives 16 with the unsupported-type message.
    Got t = Get(scatter, memory, {{"test", ksv_dataTypeFloat}});
    EXPECT_EQ(t.rc, 16);
    EXPECT_EQ(t.message, "data \"test\" has unsupported or corrupt type.");
    FreeAll(memory, t);
}

TEST(ParticleCache, Convert)
{
    const std::string src = TempPath("conv_src.bgeo"), dst = TempPath("conv_dst.geo");
    const float pos[15] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    const int32_t ids[5] = {0, 9, -4, 3, 17};
    ASSERT_EQ(Save(src, {{"position", ksv_dataTypeVector3f, pos, 5}, {"id", ksv_dataTypeInt32, ids, 5}}), 0);
    SetPtr original(KSVParticleSet::Read(src.c_str()));
    ASSERT_NE(original.p, nullptr);
    // Returns the ids in particle order, or an empty list when the file or its "id" attribute
    // cannot be read.
    auto idsOf = [&](const std::string& path) {
        std::vector<int> out;
        SetPtr s(KSVParticleSet::Read(path.c_str()));
        Attr a;
        if (s.p && s->AttributeInfo("id", a))
            for (int j = 0; j < s->NumParticles(); ++j) out.push_back(*s->Data<int32_t>(a, j));
        return out;
    };

    // Unchanged, and with a mask of zero bits.
    EXPECT_EQ(KSVParticle::ConvertParticleCacheFile(src.c_str(), dst.c_str(), nullptr, nullptr, 0, nullptr, nullptr,
                                                    nullptr, nullptr, false),
              0);
    EXPECT_EQ(idsOf(dst), (std::vector<int>{0, 9, -4, 3, 17}));
    // An all-zero mask removes nothing, so the ids come through as in the call without a mask.
    const unsigned char none[3] = {0, 0, 0};
    std::remove(dst.c_str());
    EXPECT_EQ(KSVParticle::ConvertParticleCacheFile(src.c_str(), dst.c_str(), none, nullptr, 0, nullptr, nullptr,
                                                    nullptr, nullptr, false),
              0);
    EXPECT_EQ(idsOf(dst), (std::vector<int>{0, 9, -4, 3, 17}));

    // Ids 9 and 17 removed; the negative id is kept; the others keep their order and positions.
    const unsigned char mask[3] = {0x00, 0x02, 0x02};
    ASSERT_EQ(KSVParticle::ConvertParticleCacheFile(src.c_str(), dst.c_str(), mask, "id", 0, nullptr, nullptr, nullptr,
                                                    nullptr, false),
              0);
    EXPECT_EQ(idsOf(dst), (std::vector<int>{0, -4, 3}));
    {
        SetPtr s(KSVParticleSet::Read(dst.c_str()));
        Attr p;
        ASSERT_TRUE(s.p && s->AttributeInfo("position", p));
        // Output particle 2 is the original id 3, whose position is (3, 3, 3).
        EXPECT_EQ(s->Data<float>(p, 2)[1], 3.0f);
    }
    // Everything removed: the attributes stay, no particles.
    const unsigned char allButNegative[3] = {0x09, 0x02, 0x02};
    ASSERT_EQ(KSVParticle::ConvertParticleCacheFile(src.c_str(), dst.c_str(), allButNegative, nullptr, 0, nullptr,
                                                    nullptr, nullptr, nullptr, false),
              0);
    EXPECT_EQ(idsOf(dst), (std::vector<int>{-4}));

    // Added channels: one value for all, or one per particle.
    const float heat = 36.6f;
    const float ages[5] = {1, 2, 3, 4, 5};
    char* names[2] = {const_cast<char*>("heat"), const_cast<char*>("age")};
    const ksv_enum_dataTypeFormats types[2] = {ksv_dataTypeFloat, ksv_dataTypeFloat};
    const void* data[2] = {&heat, ages};
    // heat's count of 1 repeats 36.6 for all five particles, while age has one value each.
    // Together with position and id that makes four attributes.
    const int counts[2] = {1, 5};
    ASSERT_EQ(KSVParticle::ConvertParticleCacheFile(src.c_str(), dst.c_str(), nullptr, nullptr, 2, names, types, data,
                                                    counts, false),
              0);
    {
        SetPtr s(KSVParticleSet::Read(dst.c_str()));
        Attr h, a;
        ASSERT_TRUE(s.p && s->AttributeInfo("heat", h) && s->AttributeInfo("age", a));
        EXPECT_EQ(*s->Data<float>(h, 4), 36.6f);
        EXPECT_EQ(*s->Data<float>(a, 4), 5.0f);
        EXPECT_EQ(s->NumAttributes(), 4);
    }

    struct Case
    {
        const char* what;
        const char* source;
        const unsigned char* mask;
        const char* idName;
        int count;
        char** names;
        int counts[2];
        int rc;
    };
    char* existing[2] = {const_cast<char*>("id"), const_cast<char*>("age")};
    char* twice[2] = {const_cast<char*>("age"), const_cast<char*>("age")};
    const std::string longId(256, 'i');
    // The source file name, mask, id name, added names and counts vary per case. Each case expects
    // its own code, and dst must keep "kept". Note that adding channels while removing with a mask
    // is refused with 8.
    const Case cases[] = {
        {"missing source", "nope.bgeo", nullptr, nullptr, 0, nullptr, {0, 0}, 30},
        {"no such id attribute", nullptr, mask, "ident", 0, nullptr, {0, 0}, 150},
        {"id is no integer", nullptr, mask, "position", 0, nullptr, {0, 0}, 16},
        {"id name too long", nullptr, mask, longId.c_str(), 0, nullptr, {0, 0}, 7},
        {"mask and channels", nullptr, mask, nullptr, 2, names, {1, 5}, 8},
        {"wrong count", nullptr, nullptr, nullptr, 2, names, {1, 4}, -1},
        {"name in the file", nullptr, nullptr, nullptr, 2, existing, {1, 5}, -1},
        {"named twice", nullptr, nullptr, nullptr, 2, twice, {1, 5}, -1},
    };
    for (const Case& t : cases) {
        // dst is reset before every case, so each failure is shown to leave it untouched.
        ksvtest::WriteFile(dst, std::string("kept"));
        const std::string source = t.source ? TempPath(t.source) : src;
        EXPECT_EQ(KSVParticle::ConvertParticleCacheFile(source.c_str(), dst.c_str(), t.mask, t.idName, t.count, t.names,
                                                        types, data, t.counts, false),
                  t.rc)
            << t.what;
        EXPECT_EQ(ksvtest::ReadFile(dst), "kept") << t.what;
    }
    // ".pts" is refused as a destination and ".pdc" as a source, both with 54. A null source gives
    // 20.
    EXPECT_EQ(KSVParticle::ConvertParticleCacheFile(src.c_str(), TempPath("x.pts").c_str(), nullptr, nullptr, 0,
                                                    nullptr, nullptr, nullptr, nullptr, false),
              54);
    EXPECT_EQ(KSVParticle::ConvertParticleCacheFile(TempPath("x.pdc").c_str(), dst.c_str(), nullptr, nullptr, 0,
                                                    nullptr, nullptr, nullptr, nullptr, false),
              54);
    EXPECT_EQ(KSVParticle::ConvertParticleCacheFile(nullptr, dst.c_str(), nullptr, nullptr, 0, nullptr, nullptr,
                                                    nullptr, nullptr, false),
              20);
    // An output the writer cannot produce, or true as the last argument, gives 31 here, where Save
    // gave 48.
    EXPECT_EQ(KSVParticle::ConvertParticleCacheFile(src.c_str(), TempPath("out.bin").c_str(), nullptr, nullptr, 0,
                                                    nullptr, nullptr, nullptr, nullptr, false),
              31);
    EXPECT_EQ(KSVParticle::ConvertParticleCacheFile(src.c_str(), dst.c_str(), nullptr, nullptr, 0, nullptr, nullptr,
                                                    nullptr, nullptr, true),
              31);

    // Removing from a file with an indexed-string attribute.
    {
        SetPtr s(KSVParticleSet::Read(src.c_str()));
        Attr a;
        ASSERT_TRUE(s->AddAttribute("name", KSVParticleSet::typeIndexedString, 1, a));
        ASSERT_TRUE(KSVParticleSet::Write(src.c_str(), *s.p, false));
    }
    // Once the source holds an indexed-string attribute, removing particles with a mask fails with
    // 16.
    EXPECT_EQ(KSVParticle::ConvertParticleCacheFile(src.c_str(), dst.c_str(), mask, nullptr, 0, nullptr, nullptr,
                                                    nullptr, nullptr, false),
              16);
    std::remove(src.c_str());
    std::remove(dst.c_str());
}
