// Loading and saving a 4K RGBA image (3840 x 2160, 8 bits) as TGA, SGI and
// PIC, reported in MB/s of image data (33 MB), with stb_image loading the same
// TGA file beside ours. Two pictures: "photo" (noise everywhere, nothing for
// run-length coding to gain) and "graphic" (flat areas and gradients).
// Arguments: picture 0 photo, 1 graphic; format 0 TGA, 1 SGI, 2 PIC. Saves
// include the sync to disk of the safe save. The files are written to /tmp
// once per run and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if __has_include(<stb/stb_image.h>)
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#include <stb/stb_image.h>
// Set only when the stb_image header is found; the stb comparison benchmark and its registration
// compile only then.
#define KSV_BENCH_HAVE_STB 1
#endif

#include "ksvlib/image/KSVImage.h"

namespace {

constexpr int kW = 3840, kH = 2160;
// 3840 × 2160 × 4 = 33,177,600 bytes of decoded RGBA. The MB/s figures use this count whatever the
// file's size on disk, so formats that compress better are not credited with fewer bytes.
constexpr int64_t kImageBytes = int64_t(kW) * kH * 4;

enum Picture { kPhoto = 0, kGraphic = 1 };
enum Format { kTga = 0, kSgi = 1, kPic = 2 };
// Indexed by Format, so kExt[kSgi] is ".sgi".
const char* const kExt[3] = {".tga", ".sgi", ".pic"};

// Empty until the first Path call sets it. RemoveFiles builds every name from it.
std::string g_dir;

void RemoveFiles()
{
    // Covers all six source files, two pictures times three formats. Files never written just make
    // std::remove fail, which is ignored.
    for (int p = 0; p < 2; ++p)
        for (int f = 0; f < 3; ++f) std::remove((g_dir + std::to_string(p) + kExt[f]).c_str());
    std::remove((g_dir + "out.tga").c_str());
    std::remove((g_dir + "out.sgi").c_str());
    std::remove((g_dir + "out.pic").c_str());
}

void Fill(KSVImage& img, Picture picture)
{
    img.Set(kW, kH, KSVImage::bitDepth8, nullptr, 0);
    // The fixed seed makes each picture identical on every call and every run, so loads and saves
    // see the same data.
    uint32_t s = 12345;
    for (int y = 0; y < kH; ++y) {
        unsigned char* p = img.pixels + 4 * int64_t(y) * kW;
        for (int x = 0; x < kW; ++x, p += 4) {
            // Linear congruential step; s wraps modulo 2^32.
            s = s * 1664525u + 1013904223u;
            if (picture == kPhoto) {
                // Photo: red rises with x/16 plus 0–15 of noise, green with y/9 plus 0–3. Blue is
                // noise; each sum wraps in uint8_t.
                p[0] = uint8_t(x / 16 + (s >> 28)), p[1] = uint8_t(y / 9 + (s >> 26 & 3));
                p[2] = uint8_t(s >> 8), p[3] = 255;
            } else if ((x / 256 + y / 256) % 3 == 0) {
                p[0] = 200, p[1] = 40, p[2] = 40, p[3] = 255;
            } else {
                // Alpha is 255 on the left half and 128 on the right.
                p[0] = uint8_t(x / 32), p[1] = uint8_t(y / 16), p[2] = 128, p[3] = uint8_t(x < kW / 2 ? 255 : 128);
            }
        }
    }
}

const std::string& Path(Picture picture, Format format)
{
    static std::string paths[2][3];
    std::string& path = paths[picture][format];
    // Each file is written once and its path cached. Later calls only return the string.
    if (path.empty()) {
        if (g_dir.empty()) {
            // The process id keeps concurrent runs from sharing files.
            g_dir = "/tmp/ksv_bench_image_" + std::to_string(getpid()) + "_";
            // Registered once, because g_dir is no longer empty after this.
            std::atexit(RemoveFiles);
        }
        path = g_dir + std::to_string(int(picture)) + kExt[format];
        KSVImage img;
        Fill(img, picture);
        int rc = format == kTga ? img.TARGA_Save(path.c_str())
                 : format == kSgi ? img.SGI_Save(path.c_str(), 0, nullptr)
                                  : img.SIPic_Save(path.c_str(), nullptr);
        // Every load benchmark depends on this file, so a failed save stops the run.
        if (rc != 0) std::abort();
    }
    return path;
}

void BM_Load(benchmark::State& state)
{
    const auto picture = Picture(state.range(0));
    const auto format = Format(state.range(1));
    const std::string& path = Path(picture, format);
    for (auto _ : state) {
        // A fresh image each iteration, so its allocation is timed with the decode.
        KSVImage img;
        const int rc = format == kTga ? img.TARGA_Load(path.c_str(), 1, nullptr, nullptr, nullptr)
                       : format == kSgi ? img.SGI_Load(path.c_str(), 1, nullptr, nullptr, nullptr)
                                        : img.SIPic_Load(path.c_str(), 1, nullptr, nullptr, nullptr);
        if (rc != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(img.pixels);
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void BM_Save(benchmark::State& state)
{
    const auto picture = Picture(state.range(0));
    const auto format = Format(state.range(1));
    // The return value is unused. The call creates g_dir and the clean-up, and writes this source
    // file.
    Path(picture, format);  // the folder and its clean-up
    KSVImage img;
    Fill(img, picture);
    // Shared by both pictures and overwritten on each iteration.
    const std::string out = g_dir + "out" + kExt[format];
    for (auto _ : state) {
        const int rc = format == kTga ? img.TARGA_Save(out.c_str())
                       : format == kSgi ? img.SGI_Save(out.c_str(), 0, nullptr)
                                        : img.SIPic_Save(out.c_str(), nullptr);
        if (rc != 0) state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

#ifdef KSV_BENCH_HAVE_STB
void BM_LoadTgaStb(benchmark::State& state)
{
    const std::string& path = Path(Picture(state.range(0)), kTga);
    for (auto _ : state) {
        int w = 0, h = 0, n = 0;
        // Asks for four channels, matching the RGBA size counted in kImageBytes.
        unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 4);
        if (!px) state.SkipWithError("stb_image failed");
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_LoadTgaStb)->ArgNames({"picture"})->Arg(kPhoto)->Arg(kGraphic)->Unit(benchmark::kMillisecond);
#endif

// ArgsProduct gives 2 × 3 = 6 runs, one per picture and format.
BENCHMARK(BM_Load)
    ->ArgNames({"picture", "format"})
    ->ArgsProduct({{kPhoto, kGraphic}, {kTga, kSgi, kPic}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)
    ->ArgNames({"picture", "format"})
    ->ArgsProduct({{kPhoto, kGraphic}, {kTga, kSgi, kPic}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
