// Writes the seed corpus of fuzz_polygonizer_settings (the records below,
// one file each, in the layout of fuzz/polygonizer_settings_record.h), or
// tells what inputs of that target hold: their cloud and settings list.
//
//   polygonizer_settings_seeds DIR                 writes the seeds into DIR
//   polygonizer_settings_seeds --describe FILE...  one line per input
//
// The corpus in the tree: build-rel/polygonizer_settings_seeds fuzz/corpus/fuzz_polygonizer_settings
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/polygonizer_settings_record.h"

namespace {

namespace sf = settingsfuzz;

const double kNaN = std::nan("");
const double kInf = INFINITY;
constexpr double kIntMax = 2147483647.0, kIntMin = -2147483648.0;

struct Setting
{
    std::string field;
    double value;
};

// A cloud of `count` particles, then its settings (the cloud's values, its
// faults and the memory record among them) in order.
struct Seed
{
    std::string name;
    sf::Shape shape;
    int count;
    uint8_t has;
    std::vector<Setting> settings;
};

// The cube of 200 particles, radius and falloff 0.3, resolution 3, iso 0.6
// (the defaults), and records that have broken it or the clouds beside it.
std::vector<Seed> Seeds()
{
    using S = std::vector<Setting>;
    const uint8_t streaks = sf::kHasVelocities | sf::kHasGroups;
    const S streak = {{"mppDefault.flags", 1}};
    auto with = [](S a, const S& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Particle 5's entry of an array, its component `part`, at v.
    auto bad = [](sf::Array array, int part, double v) -> S {
        return {{"bad.array", double(array)}, {"bad.particle", 5}, {"bad.part", double(part)}, {"bad.value", v}};
    };
    std::vector<Seed> seeds = {
        // ordinary records
        {"cube_defaults", sf::kCube, 200, 0, {}},
        {"cube_threads", sf::kCube, 200, 0, {{"threading", 1}}},
        {"blobs_motions_colours_user_data", sf::kBlobs, 256,
         sf::kHasVelocities | sf::kHasGroups | sf::kHasColours | sf::kHasUserData,
         {{"pzMotions", 1}, {"pzColors", 1}}},
        {"plane_boxes", sf::kPlane, 200, sf::kHasBoxes, {}},
        {"blobs_anisotropy_denoise", sf::kBlobs, 256, sf::kHasGroups, {{"pcaPower", 1}, {"dnStrength", 0.5}}},
        {"ball_filaments_own_values", sf::kBall, 120, sf::kHasOwnValues | sf::kHasFilaments, {}},
        {"cube_own_streaks", sf::kCube, 200, sf::kHasVelocities | sf::kHasMotions, {}},
        {"cube_region", sf::kCube, 200, 0,
         {{"roMin.x", -1}, {"roMin.y", -1}, {"roMin.z", -1}, {"roMax.x", 1}, {"roMax.y", 1}, {"roMax.z", 1}}},
        {"lattice_iso_tetrahedra", sf::kLattice, 150, 0, {{"pzMethod", 2}, {"rad", 0}, {"fof", 1}, {"iso", 0.6}}},
        {"cube_far", sf::kCube, 200, 0, {{"shift", 1e5}}},
        {"cube_single_particle", sf::kCube, 1, 0, {{"allowSingleParticle", 1}}},
        // finite values whose arithmetic overflowed
        {"smooth_angles_max", sf::kCube, 200, 0,
         {{"smoothAngles[0]", 3.4e38}, {"smoothAngles[1]", 3.4e38}, {"smoothAngles[2]", 3.4e38}}},
        {"smooth_angles_min", sf::kCube, 200, 0,
         {{"smoothAngles[0]", -3.4e38}, {"smoothAngles[1]", -3.4e38}, {"smoothAngles[2]", -3.4e38}}},
        {"normal_blur_6e37", sf::kCube, 200, 0, {{"pzNormalBlur", 6e37}}},
        {"blur_6e37", sf::kCube, 200, 0, {{"pzBlur", 6e37}}},
        {"pca_normals_factor_100", sf::kCube, 200, 0, {{"pcaNormalsFactor", 100}}},
        {"pca_normals_factor_1000", sf::kCube, 200, 0, {{"pcaNormalsFactor", 1000}}},
        // time that no bound held
        {"filament_thickness_1", sf::kCube, 200, 0, {{"lfDefault.enabled", 1}, {"lfDefault.thickness", 1}}},
        {"filament_thickness_10", sf::kCube, 200, 0, {{"lfDefault.enabled", 1}, {"lfDefault.thickness", 10}}},
        {"filament_thickness_30", sf::kCube, 200, 0, {{"lfDefault.enabled", 1}, {"lfDefault.thickness", 30}}},
        {"filament_thickness_300", sf::kCube, 200, 0, {{"lfDefault.enabled", 1}, {"lfDefault.thickness", 300}}},
        {"streaks_100_blur_32", sf::kBlobs, 256, streaks,
         with(streak, {{"mppDefault.velocityScale", 100}, {"pzBlurIterations", 32}})},
        {"streaks_300_blur_32", sf::kBlobs, 256, streaks,
         with(streak, {{"mppDefault.velocityScale", 300}, {"pzBlurIterations", 32}})},
        {"denoise_radius_factor_1e30", sf::kCube, 200, 0, {{"dnStrength", 1}, {"dnRadiusFactor", 1e30}}},
        {"pca_radius_factor_1e30", sf::kCube, 200, 0, {{"pcaPower", 1}, {"pcaRadiusFactor", 1e30}}},
        {"border_merge_5", sf::kCube, 200, 0, {{"pzBorderMerge", 5}}},
        {"border_merge_7", sf::kCube, 200, 0, {{"pzBorderMerge", 7}}},
        {"small_tiles", sf::kBall, 256, 0,
         {{"pzResolution", 7}, {"pzTileSize", 9}, {"pzTileBorder", 5}, {"pzBorderMerge", 1}, {"pzMethod", 2},
          {"rad", 3.0 / 7.0}, {"fof", 3.0 / 7.0}, {"transferMode", 3}}},
        // the 10-unit cube at a fine resolution, and cells too fine for the radius
        {"resolution_1000", sf::kCube, 200, 0, {{"size", 5.0 / 3.0}, {"pzResolution", 1000}}},
        {"resolution_1e4", sf::kCube, 200, 0, {{"pzResolution", 1e4}}},
        {"resolution_1e5", sf::kCube, 200, 0, {{"pzResolution", 1e5}}},
        // a reach or a tile past the largest float, met by the check's estimate
        {"radius_max_single_particle", sf::kCube, 1, 0, {{"rad", 3.4028234663852886e38}}},
        {"resolution_denormal_filaments", sf::kCube, 200, 0,
         {{"lfDefault.enabled", 1}, {"lfDefault.thickness", 1.82755006e-38}, {"pzResolution", 7.34719843e-39}}},
        // settings that are not numbers
        {"velocity_scale_nan", sf::kCube, 200, sf::kHasVelocities, with(streak, {{"mppDefault.velocityScale", kNaN}})},
        {"weld_factor_nan", sf::kCube, 200, 0, {{"pzWeldFactor", kNaN}}},
        {"iso_value_nan", sf::kCube, 200, 0, {{"pzIsoValue", kNaN}}},
        {"region_nan", sf::kCube, 200, 0,
         {{"roMin.x", kNaN}, {"roMin.y", -1}, {"roMin.z", -1}, {"roMax.x", 1}, {"roMax.y", 1}, {"roMax.z", 1}}},
        {"blur_nan", sf::kCube, 200, 0, {{"pzBlur", kNaN}}},
        // draw mode 1 (blend) with streaks
        {"streaks_draw_mode_1", sf::kCube, 200, sf::kHasVelocities, with(streak, {{"mod", 1}})},
        // the polygonizer's own tile; a welded surface left to close by itself
        {"cube_tile_48", sf::kCube, 200, 0, {{"pzTileSize", 48}}},
        {"cube_welded_without_hole_closing", sf::kCube, 200, 0, {{"closeHoles", 0}}},
        // one bad particle
        {"outlier_position_nan", sf::kCube, 64, 0, bad(sf::kPos, 0, kNaN)},
        {"outlier_radius_1e30", sf::kCube, 64, 0, bad(sf::kRad, 0, 1e30)},
        {"outlier_falloff_0", sf::kCube, 64, 0, bad(sf::kFof, 0, 0)},
        {"outlier_colour_nan", sf::kCube, 64, sf::kHasColours, with({{"pzColors", 1}}, bad(sf::kCol, 2, kNaN))},
        {"outlier_rotation_inf", sf::kCube, 64, sf::kHasBoxes, bad(sf::kRot, 4, kInf)},
        {"outlier_user_vector_1e30", sf::kBlobs, 64, sf::kHasUserData | sf::kHasGroups, bad(sf::kUsrVec, 1, 1e30)},
        {"colours_1e30", sf::kCube, 64, sf::kHasColours, {{"pzColors", 1}, {"colour", 1e30}}},
        // arrays of another count than the cloud's, or without their pointer
        {"radius_count_short", sf::kCube, 64, sf::kHasOwnValues, {{"miscount.array", sf::kRad}, {"miscount.delta", -1}}},
        {"velocity_count_long", sf::kCube, 64, sf::kHasVelocities,
         {{"pzMotions", 1}, {"miscount.array", sf::kVel}, {"miscount.delta", 3}}},
        {"colours_without_pointer", sf::kCube, 64, sf::kHasColours, {{"pzColors", 1}, {"miscount.null", sf::kCol}}},
        // the memory record: no limit, a limit the build passes, none left
        {"memory_limit_off", sf::kCube, 64, 0, {{"memory.on", 0}}},
        {"memory_limit_1_mib", sf::kBlobs, 256, sf::kHasVelocities | sf::kHasGroups | sf::kHasColours,
         {{"pzMotions", 1}, {"pzColors", 1}, {"memory.mib", 1}}},
        {"memory_limit_0", sf::kCube, 64, 0, {{"memory.mib", 0}}},
    };
    // the box shape's integers past the ray axis, at both ends, where boxes are drawn
    for (int k = 1; k <= 4; ++k)
        for (const double end : {kIntMax, kIntMin})
            seeds.push_back({"box_shape_" + std::to_string(k) + (end > 0 ? "_max" : "_min"), sf::kCube, 200,
                             sf::kHasBoxes, {{"pzBoxShape[" + std::to_string(k) + "]", end}}});
    return seeds;
}

// One entry of the value: raw bits, which hold every value a field takes
// (a double's whose low 32 bits are 0). False when the field is unknown or
// cannot hold the value.
bool Encode(const Setting& s, std::string& out)
{
    const sf::Field* f = sf::FindField(s.field);
    if (!f) return false;
    uint32_t raw = 0;
    switch (f->kind) {
        case sf::kF32: {
            const float v = float(s.value);
            std::memcpy(&raw, &v, sizeof raw);
            break;
        }
        case sf::kF64: {
            uint64_t bits;
            std::memcpy(&bits, &s.value, sizeof bits);
            if (bits & 0xffffffffu) return false;
            raw = uint32_t(bits >> 32);
            break;
        }
        default: {
            const double lo = f->kind == sf::kI32 ? kIntMin : f->kind == sf::kI16 ? -32768.0 : 0.0;
            const double hi = f->kind == sf::kI32 ? kIntMax : f->kind == sf::kU8 ? 255.0 : f->kind == sf::kI16 ? 32767.0
                                                                                                              : 65535.0;
            if (!(s.value >= lo && s.value <= hi) || s.value != std::floor(s.value)) return false;
            raw = uint32_t(int64_t(s.value));
        }
    }
    out += char(f - sf::kFields);
    out += char(sf::kRaw);
    for (int b = 0; b < 4; ++b) out += char(raw >> (8 * b) & 0xff);
    return true;
}

// The seed's bytes: its cloud's arrays, shape and count, then its settings;
// empty when a setting cannot be written, or does not read back as itself.
std::string Bytes(const Seed& seed)
{
    std::vector<Setting> all = {{"shape", double(seed.shape)}, {"count", double(seed.count - 1)}};
    all.insert(all.end(), seed.settings.begin(), seed.settings.end());
    std::string out(1, char(seed.has));
    for (const Setting& s : all)
        if (!Encode(s, out)) return "";
    sf::Record r;
    sf::Decode(reinterpret_cast<const uint8_t*>(out.data()), out.size(), r);
    if (r.shape() != seed.shape || r.count() != seed.count || r.cloud.has != seed.has) return "";
    for (const Setting& s : seed.settings) {
        const sf::Field& f = *sf::FindField(s.field);
        const double v = sf::FieldValue(r, f);
        const double want = f.kind == sf::kF32 ? double(float(s.value)) : s.value;
        if (!(v == want || (std::isnan(v) && std::isnan(want)))) return "";
    }
    return out;
}

int WriteSeeds(const char* dir)
{
    int written = 0;
    for (const Seed& seed : Seeds()) {
        const std::string bytes = Bytes(seed);
        if (bytes.empty()) {
            std::fprintf(stderr, "%s: a setting this layout cannot hold\n", seed.name.c_str());
            return 1;
        }
        const std::string path = std::string(dir) + "/" + seed.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (!f || std::fclose(f) != 0 || !ok) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        ++written;
    }
    std::printf("%d seeds in %s\n", written, dir);
    return 0;
}

int Describe(int count, char** paths)
{
    int status = 0;
    for (int k = 0; k < count; ++k) {
        FILE* f = std::fopen(paths[k], "rb");
        if (!f) {
            std::fprintf(stderr, "cannot read %s\n", paths[k]);
            status = 1;
            continue;
        }
        std::vector<uint8_t> data;
        for (int c; (c = std::fgetc(f)) != EOF;) data.push_back(uint8_t(c));
        std::fclose(f);
        std::printf("%s: %s\n", paths[k], sf::Describe(data.data(), data.size()).c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--describe") == 0) return Describe(argc - 2, argv + 2);
    if (argc == 2 && argv[1][0] != '-') return WriteSeeds(argv[1]);
    std::fprintf(stderr,
                 "usage: polygonizer_settings_seeds DIR                 writes the seed corpus into DIR\n"
                 "       polygonizer_settings_seeds --describe FILE...  an input's cloud and settings\n");
    return 2;
}
