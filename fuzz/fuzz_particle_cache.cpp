// Feeds arbitrary bytes to the .geo and .bgeo readers through files; a set
// that reads is written in the other form and must read back the same, and
// the typed-channel reader runs over the same file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "ksvlib/particles/KSVParticle.h"
#include "ksvlib/particles/KSVParticleSet.h"

namespace {

void Check(bool ok)
{
    if (!ok) std::abort();
}

void SameSets(const KSVParticleSet& a, const KSVParticleSet& b)
{
    Check(a.NumParticles() == b.NumParticles() && a.NumAttributes() == b.NumAttributes());
    for (int i = 0; i < a.NumAttributes(); ++i) {
        KSVParticleSet::m_struct_Attribute x, y;
        Check(a.AttributeInfo(i, x) && b.AttributeInfo(x.name, y) && x.count == y.count);
        const bool floats = x.type == KSVParticleSet::typeFloat || x.type == KSVParticleSet::typeVector;
        for (int j = 0; j < a.NumParticles(); ++j)
            for (int k = 0; k < x.count; ++k) {
                // Text keeps a NaN a NaN, not its payload bits.
                const float fa = a.Data<float>(x, j)[k], fb = b.Data<float>(y, j)[k];
                if (floats && fa != fa && fb != fb) continue;
                Check(a.Data<uint32_t>(x, j)[k] == b.Data<uint32_t>(y, j)[k]);
            }
    }
}

void Channels(const char* path)
{
    static char* names[4] = {const_cast<char*>("position"), const_cast<char*>("v(non-critical),Cd"),
                             const_cast<char*>("id(non-critical)"), const_cast<char*>("mass(non-critical),life")};
    static const ksv_enum_dataTypeFormats types[4] = {ksv_dataTypeVector3f, ksv_dataTypeColor4f, ksv_dataTypeInt32,
                                                      ksv_dataTypeFloat};
    KSVMemory mem;
    void* arrays[4] = {};
    void** outs[4] = {&arrays[0], &arrays[1], &arrays[2], &arrays[3]};
    char message[KSVParticle::kMessageCapacity];
    int n = 0;
    KSVParticle::GetDataFromParticleCacheFile(path, mem, 4, names, types, n, outs, message);
    Check(std::strlen(message) < sizeof message);
    for (void*& a : arrays) ksvmem::Free(mem, a);
    Check(mem.currentBytes == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string geo = fuzzutil::TempPath("fuzz_particles", ".geo");
    static const std::string bgeo = fuzzutil::TempPath("fuzz_particles", ".bgeo");
    // Saves are synced to disk: memory-backed files keep the runs fast.
    static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "";
    static const std::string again[2] = {
        dir.empty() ? fuzzutil::TempPath("fuzz_particles_again", ".bgeo")
                    : dir + "fuzz_particles_again_" + std::to_string(getpid()) + ".bgeo",
        dir.empty() ? fuzzutil::TempPath("fuzz_particles_again", ".geo")
                    : dir + "fuzz_particles_again_" + std::to_string(getpid()) + ".geo"};
    for (int form = 0; form < 2; ++form) {
        fuzzutil::RunOnFile(form ? bgeo : geo, data, size, [&](const char* path) {
            KSVParticleSet* set = KSVParticleSet::Read(path);
            if (set) {
                // Sets that read write out (names that are no single token excepted) and read back the same.
                if (KSVParticleSet::Write(again[form].c_str(), *set, false)) {
                    KSVParticleSet* back = KSVParticleSet::Read(again[form].c_str());
                    Check(back != nullptr);
                    SameSets(*set, *back);
                    back->Release();
                    std::remove(again[form].c_str());
                }
                set->Release();
                Channels(path);
            }
        });
    }
    return 0;
}
