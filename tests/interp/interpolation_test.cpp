/*
 * Tests the KSVInterpolation samplers on float, KSVHalf and char arrays, mostly through 1-D arrays
 * laid along x so each expected value can be worked by hand. CubicTable and LinearTable collect
 * the sampler function pointers, indexed by the Kernel, Border and Over enums, so an enum triple
 * picks one function. Sample1D and Linear1D wrap those tables for a vector of length n viewed as
 * an n x 1 x 1 grid. Expected values go through Bits, so a result must match to the last bit, and
 * 0.0f against -0.0f counts as a mismatch. Later tests compare element types, the interior and
 * general cubic paths, and the index-based array lookup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/interp/KSVInterpolation.h"
#include "ksvlib/interp/KSVInterpolation_Kernels.h"

namespace {

using I = KSVInterpolation;
using V3 = KSVVector3f;
using R3 = KSVVector3i;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Copies the float's bytes into an integer so EXPECT_EQ compares representations: signed zeros
// differ, and a NaN result can be compared at all.
uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The enumerator values double as table indices, so their order must match the rows of CubicTable
// and LinearTable: zero, loop, hold for borders; plain, cut, lin for overshoot; tricubic, then
// Catmull-Rom.
enum Border { kZero, kLoop, kHold };
enum Over { kPlain, kCut, kLin };
enum Kernel { kTricubic, kCatmullRom };

// Shared signature of every single-array sampler: element array, grid size per axis in elements,
// and sample position in element units.
template <typename T>
using Fn = float (*)(const T*, const R3&, const V3&);

// Every cubic member for one element type, [kernel][border][overshoot].
template <typename T>
struct CubicTable
{
    // Reordering any row silently changes which sampler each enum triple tests, because the tests
    // index this array with enum values.
    Fn<T> f[2][3][3] = {
        {{&I::Tricubic_zero, &I::Tricubic_zero_cut, &I::Tricubic_zero_lin},
         {&I::Tricubic_loop, &I::Tricubic_loop_cut, &I::Tricubic_loop_lin},
         {&I::Tricubic_hold, &I::Tricubic_hold_cut, &I::Tricubic_hold_lin}},
        {{&I::TriCatmullRom_zero, &I::TriCatmullRom_zero_cut, &I::TriCatmullRom_zero_lin},
         {&I::TriCatmullRom_loop, &I::TriCatmullRom_loop_cut, &I::TriCatmullRom_loop_lin},
         {&I::TriCatmullRom_hold, &I::TriCatmullRom_hold_cut, &I::TriCatmullRom_hold_lin}}};
};

template <typename T>
struct LinearTable
{
    // Indexed by Border alone; trilinear has no overshoot variant.
    Fn<T> f[3] = {&I::Trilinear_zero, &I::Trilinear_loop, &I::Trilinear_hold};
};

// Every single-array sampler of one element type (3 trilinear, 18 cubic).
template <typename T>
std::vector<Fn<T>> AllSamplers()
{
    // The order is fixed: the three trilinear samplers first, then the cubic ones in
    // [kernel][border][overshoot] order. Index k therefore names the same sampler for every T,
    // which ElementTypesGiveTheSameBits relies on.
    std::vector<Fn<T>> all;
    LinearTable<T> lin;
    CubicTable<T> cub;
    for (auto f : lin.f) all.push_back(f);
    for (auto& k : cub.f)
        for (auto& b : k)
            for (auto f : b) all.push_back(f);
    return all;
}

float Sample1D(Kernel k, Border b, Over o, const std::vector<float>& a, float x)
{
    CubicTable<float> t;
    // The vector size becomes the x extent, with y and z both 1 and pinned at 0.
    // ElementPositionsReturnTheElement shows that every sampler puts an integer position's full
    // weight on its element, so the y and z steps pass the x result through unchanged.
    return t.f[k][b][o](a.data(), R3{static_cast<int>(a.size()), 1, 1}, V3{x, 0.0f, 0.0f});
}

float Linear1D(Border b, const std::vector<float>& a, float x)
{
    LinearTable<float> t;
    return t.f[b](a.data(), R3{static_cast<int>(a.size()), 1, 1}, V3{x, 0.0f, 0.0f});
}

TEST(KSVInterpolation, TrilinearBordersAlongOneAxis)
{
    const std::vector<float> a{2, 4, 6, 8};
    const std::vector<float> ramp{1, 2, 3, 4};
    const std::vector<float> one{1};
    // Worked against a = {2, 4, 6, 8}. Zero reads outside samples as 0, so x = -0.5 blends 0 and 2
    // into 1, and 3.5 blends 8 and 0 into 4. Hold repeats the end elements, so anything left of 0,
    // and NaN, gives 2. Loop wraps modulo 4: 4.25 reads 0.25, giving 2 + 0.25 * 2 = 2.5, and -0.25
    // reads 3.75, blending element 3 into element 0: 8 + 0.75 * (2 - 8) = 3.5.
    struct Case
    {
        Border b;
        const std::vector<float>* arr;
        float x;
        float want;
    } cases[] = {
        {kZero, &a, -0.5f, 1.0f},  {kZero, &a, 3.5f, 4.0f},   {kZero, &a, -1.0f, 0.0f},   {kZero, &a, 4.0f, 0.0f},
        {kZero, &a, 1.5f, 5.0f},   {kZero, &a, kNaN, 0.0f},   {kZero, &a, -kInf, 0.0f},   {kZero, &a, 3e9f, 0.0f},
        {kHold, &a, -5.0f, 2.0f},  {kHold, &a, 3.5f, 8.0f},   {kHold, &a, 11.0f, 8.0f},   {kHold, &a, kNaN, 2.0f},
        {kHold, &a, -kInf, 2.0f},  {kHold, &a, kInf, 8.0f},   {kHold, &a, 0.5f, 3.0f},
        {kLoop, &a, 4.25f, 2.5f},  {kLoop, &a, 3.5f, 5.0f},   {kLoop, &a, -0.25f, 3.5f},  {kLoop, &a, 4.0f, 2.0f},
        {kLoop, &a, -1.0f, 8.0f},  {kLoop, &a, 0.25f, 2.5f},
        // -n wraps to n, held just below it: almost, not exactly, element 0.
        {kLoop, &ramp, -4.0f, 1.0002997f},
        // One element: zero weighs it by 1 - |x| inside (-1, 1).
        {kZero, &one, 0.25f, 0.75f}, {kZero, &one, -0.5f, 0.5f}, {kZero, &one, 1.0f, 0.0f}, {kZero, &one, -1.0f, 0.0f},
        {kHold, &one, 0.7f, 1.0f},   {kHold, &one, -3.0f, 1.0f}, {kLoop, &one, 0.7f, 1.0f}, {kLoop, &one, -2.5f, 1.0f},
    };
    // For ramp, -4 is held at 3.9999, which gives 4 + 0.9999 * (1 - 4) = 1.0003 and prints as the
    // float 1.0002997.
    for (const Case& c : cases)
        EXPECT_EQ(Bits(Linear1D(c.b, *c.arr, c.x)), Bits(c.want)) << "border " << c.b << " x " << c.x;

    // NaN and infinities under loop land on n - 1e-4.
    const float held = Linear1D(kLoop, ramp, 4.0f - 1e-4f);
    // held is sampled at the same float bound that loop clamps to, so bitwise equality shows that
    // NaN and both infinities are moved onto that bound before any weights are formed.
    for (float x : {kNaN, kInf, -kInf}) EXPECT_EQ(Bits(Linear1D(kLoop, ramp, x)), Bits(held));
}

TEST(KSVInterpolation, LoopAboveTwoThousandFortyEightWrapsExactly)
{
    // Above 2048 the upper bound rounds to n itself, which reads element 0.
    std::vector<float> big(4096);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i % 7) + 0.5f;
    // Near 4096 the float spacing is about 0.00049, so 4096 - 1e-4 rounds back to 4096. The
    // wrapped position is then a whole period and must return element 0 exactly. The tricubic case
    // at -8192 wraps through two periods.
    EXPECT_EQ(Linear1D(kLoop, big, -4096.0f), big[0]);
    EXPECT_EQ(Sample1D(kCatmullRom, kLoop, kPlain, big, -4096.0f), big[0]);
    EXPECT_EQ(Sample1D(kTricubic, kLoop, kPlain, big, -8192.0f), big[0]);
}

TEST(KSVInterpolation, TrilinearAcrossAxesAndMultiArrayForms)
{
    // 3x2x2 array; value = x + 10 y + 100 z, so trilinear is exact.
    const R3 res{3, 2, 2};
    std::vector<float> a(12), b(12), c(12), d(12);
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                const int k = x + 3 * (y + 2 * z);
                a[k] = static_cast<float>(x + 10 * y + 100 * z);
                b[k] = -a[k];
                c[k] = 2.0f * a[k];
                d[k] = a[k] + 1.0f;
            }
    // Because the values are linear on every axis, trilinear at (1.5, 0.25, 0.75) gives 1.5 + 10 *
    // 0.25 + 100 * 0.75 = 1.5 + 2.5 + 75. The halves and quarters involved leave no rounding.
    const V3 p{1.5f, 0.25f, 0.75f};
    EXPECT_EQ(I::Trilinear_zero(a.data(), res, p), 1.5f + 2.5f + 75.0f);
    // Hold clamps x = -5 to 0, so the result must equal the sample at x = 0.
    EXPECT_EQ(I::Trilinear_hold(a.data(), res, V3{-5.0f, 1.0f, 1.0f}), I::Trilinear_hold(a.data(), res, V3{0, 1, 1}));

    V3 out{9, 9, 9};
    // The three-array forms write one channel per array into out, and each channel must match the
    // single-array call bit for bit.
    I::Trilinear_hold(a.data(), b.data(), c.data(), res, p, out);
    EXPECT_EQ(out, (V3{I::Trilinear_hold(a.data(), res, p), I::Trilinear_hold(b.data(), res, p),
                       I::Trilinear_hold(c.data(), res, p)}));
    I::Trilinear_zero(a.data(), b.data(), c.data(), res, p, out);
    EXPECT_EQ(out, (V3{I::Trilinear_zero(a.data(), res, p), I::Trilinear_zero(b.data(), res, p),
                       I::Trilinear_zero(c.data(), res, p)}));
    // out is reset to 9s first, so a call that left it untouched would fail. y = -1 lies a whole
    // element outside the grid, which zero border reads as 0 in every channel.
    out = V3{9, 9, 9};
    I::Trilinear_zero(a.data(), b.data(), c.data(), res, V3{1.0f, -1.0f, 0.0f}, out);
    EXPECT_EQ(out, (V3{0, 0, 0}));

    // The four-array form fills r, g, b and a from the arrays in that order. q lies past the last
    // x element and below z = 0, so hold runs in both directions.
    KSVColor4f col{9, 9, 9, 9};
    const V3 q{2.5f, 0.5f, -0.25f};
    I::Trilinear_hold(a.data(), b.data(), c.data(), d.data(), res, q, col);
    EXPECT_EQ(col.r, I::Trilinear_hold(a.data(), res, q));
    EXPECT_EQ(col.g, I::Trilinear_hold(b.data(), res, q));
    EXPECT_EQ(col.b, I::Trilinear_hold(c.data(), res, q));
    EXPECT_EQ(col.a, I::Trilinear_hold(d.data(), res, q));
}

TEST(KSVInterpolation, TricubicExamples)
{
    const std::vector<float> ramp{0, 1, 2, 3}, bump{0, 1, 1, 0}, dip{2, 0, 1, 0}, one{1}, two{0, 1}, three{0, 1, 0};
    // The dip = {2, 0, 1, 0} cases at 1.125 show the overshoot modes. Plain gives -0.052734375,
    // below both middle samples 0 and 1. Cut clamps the result into [0, 1], giving 0. Lin instead
    // returns the straight blend of those samples, 0 + 0.125 * (1 - 0) = 0.125. This kernel does
    // not reproduce the ramp: 1.25 gives 1.34375.
    struct Case
    {
        const std::vector<float>* arr;
        Border b;
        Over o;
        float x;
        float want;
    } cases[] = {
        {&ramp, kHold, kPlain, 1.25f, 1.34375f}, {&ramp, kZero, kCut, 1.25f, 1.34375f},
        {&ramp, kLoop, kLin, 1.5f, 1.5f},        {&bump, kHold, kPlain, 1.5f, 1.25f},
        {&bump, kHold, kCut, 1.5f, 1.0f},        {&bump, kHold, kLin, 1.5f, 1.0f},
        {&dip, kHold, kPlain, 1.125f, -0.052734375f}, {&dip, kHold, kCut, 1.125f, 0.0f},
        {&dip, kHold, kLin, 1.125f, 0.125f},
        {&one, kHold, kPlain, 0.3f, 1.0f},       {&one, kLoop, kPlain, -7.7f, 1.0f},
        {&one, kZero, kPlain, 0.25f, 0.890625f}, {&one, kZero, kPlain, 0.5f, 0.625f},
        {&one, kZero, kPlain, -0.5f, 0.625f},    {&one, kZero, kPlain, 0.75f, 0.296875f},
        {&one, kZero, kPlain, 1.0f, 0.0f},       {&one, kZero, kPlain, -2.0f, 0.0f},
        {&one, kZero, kPlain, 1.5f, -0.125f},    {&one, kZero, kPlain, -1.5f, -0.125f},
        {&one, kZero, kCut, 1.5f, 0.0f},         {&one, kZero, kLin, -1.5f, 0.0f},
        {&two, kZero, kPlain, 0.25f, 0.296875f}, {&two, kLoop, kPlain, 0.25f, 0.15625f},
        {&two, kHold, kPlain, 0.25f, 0.25f},     {&two, kZero, kPlain, 1.5f, 0.625f},
        {&two, kLoop, kPlain, 1.5f, 0.5f},       {&two, kHold, kPlain, 1.5f, 1.125f},
        {&two, kHold, kCut, 1.5f, 1.0f},         {&two, kHold, kLin, 1.5f, 1.0f},
        {&two, kZero, kPlain, -0.5f, -0.125f},   {&two, kHold, kPlain, -0.5f, -0.125f},
        {&two, kHold, kCut, -0.5f, 0.0f},        {&two, kZero, kLin, -0.5f, 0.0f},
        {&two, kLoop, kPlain, -0.5f, 0.5f},
        {&three, kZero, kPlain, 2.5f, -0.125f},  {&three, kHold, kPlain, 2.5f, -0.125f},
        {&three, kLoop, kPlain, 2.5f, -0.25f},   {&three, kZero, kCut, 2.5f, 0.0f},
        {&three, kHold, kLin, 2.5f, 0.0f},       {&three, kLoop, kCut, 2.5f, 0.0f},
        {&three, kLoop, kLin, 2.5f, 0.0f},
        {&ramp, kLoop, kPlain, 4.0f, 0.0f},      {&ramp, kLoop, kPlain, 3.5f, 1.5f},
        {&ramp, kLoop, kPlain, -0.5f, 1.5f},     {&ramp, kLoop, kPlain, 7.0f, 3.0f},
        {&ramp, kLoop, kPlain, -4.0f, 0.00019983469f},
        {&ramp, kHold, kPlain, 3.5f, 3.125f},    {&ramp, kHold, kCut, 3.5f, 3.0f},
        {&ramp, kHold, kLin, 3.5f, 3.0f},        {&ramp, kHold, kPlain, 7.0f, 3.0f},
        {&ramp, kZero, kPlain, -2.0f, 0.0f},     {&ramp, kZero, kPlain, -3.0f, 0.0f},
        {&ramp, kZero, kPlain, 5.0f, 0.0f},
    };
    // For one element under zero border, the weight falls symmetrically from 1 at x = 0 and goes
    // negative beyond 1, reaching -0.125 at 1.5. Cut and lin turn that negative value into 0
    // because both middle samples there are 0.
    for (const Case& c : cases)
        EXPECT_EQ(Bits(Sample1D(kTricubic, c.b, c.o, *c.arr, c.x)), Bits(c.want))
            << "border " << c.b << " over " << c.o << " x " << c.x << " got " << Sample1D(kTricubic, c.b, c.o, *c.arr, c.x);

    // One element under zero at (0.5, 0.5, 0.5): 0.625 cubed, in every mode.
    CubicTable<float> t;
    // Under zero border a one-element grid separates by axis, so the 3-D value is the 1-D weight
    // at 0.5 cubed: 0.625^3 = 0.244140625. It lies between each step's middle samples 1 and 0, so
    // no overshoot mode changes it.
    for (int o = 0; o < 3; ++o)
        EXPECT_EQ(t.f[kTricubic][kZero][o](one.data(), R3{1, 1, 1}, V3{0.5f, 0.5f, 0.5f}), 0.244140625f);
}

TEST(KSVInterpolation, CatmullRomExamples)
{
    const std::vector<float> ramp{0, 1, 2, 3}, bump{0, 1, 1, 0}, one{1}, two{0, 1}, three{0, 1, 0};
    // Catmull-Rom reproduces the ramp, so 1.25 gives 1.25 in every mode. For one element under
    // zero border, the taps around x = 0.5 are 0, 1, 0, 0, and the blend is 0.5 * (2 - 5 * 0.25 +
    // 3 * 0.125) = 0.5625; cubed for three axes below it gives 0.177978515625. Loop caps the
    // wrapped position at the n - 1e-4 bound, so 3.99995, -4, -8, NaN and both infinities share
    // one result, while zero border keeps 3.99995 as given.
    struct Case
    {
        const std::vector<float>* arr;
        Border b;
        Over o;
        float x;
        float want;
    } cases[] = {
        {&ramp, kHold, kPlain, 1.25f, 1.25f},    {&ramp, kHold, kCut, 1.25f, 1.25f},
        {&ramp, kHold, kLin, 1.25f, 1.25f},
        {&bump, kHold, kPlain, 1.25f, 1.09375f}, {&bump, kHold, kPlain, 1.5f, 1.125f},
        {&bump, kHold, kPlain, 1.75f, 1.09375f}, {&bump, kHold, kCut, 1.5f, 1.0f},
        {&bump, kHold, kLin, 1.75f, 1.0f},
        {&one, kHold, kPlain, -9.0f, 1.0f},      {&one, kLoop, kPlain, 3.3f, 1.0f},
        {&one, kZero, kPlain, 0.0f, 1.0f},       {&one, kZero, kPlain, 0.25f, 0.8671875f},
        {&one, kZero, kPlain, 0.5f, 0.5625f},    {&one, kZero, kPlain, -0.5f, 0.5625f},
        {&one, kZero, kPlain, 0.75f, 0.2265625f},{&one, kZero, kPlain, 1.0f, 0.0f},
        {&one, kZero, kPlain, -1.0f, 0.0f},      {&one, kZero, kPlain, 1.5f, -0.0625f},
        {&one, kZero, kPlain, -1.5f, -0.0625f},  {&one, kZero, kCut, 1.5f, 0.0f},
        {&one, kZero, kLin, -1.5f, 0.0f},        {&one, kZero, kPlain, 2.0f, 0.0f},
        {&one, kZero, kPlain, -2.0f, 0.0f},      {&one, kZero, kPlain, -7.0f, 0.0f},
        {&two, kZero, kPlain, 0.25f, 0.2265625f},{&two, kLoop, kPlain, 0.25f, 0.15625f},
        {&two, kHold, kPlain, 0.25f, 0.203125f}, {&two, kZero, kPlain, 1.5f, 0.5625f},
        {&two, kLoop, kPlain, 1.5f, 0.5f},       {&two, kHold, kPlain, 1.5f, 1.0625f},
        {&two, kHold, kCut, 1.5f, 1.0f},         {&two, kHold, kLin, 1.5f, 1.0f},
        {&two, kZero, kPlain, -0.5f, -0.0625f},  {&two, kHold, kPlain, -0.5f, -0.0625f},
        {&two, kZero, kCut, -0.5f, 0.0f},        {&two, kHold, kLin, -0.5f, 0.0f},
        {&two, kLoop, kPlain, -0.5f, 0.5f},
        {&three, kZero, kPlain, 2.5f, -0.0625f}, {&three, kHold, kPlain, 2.5f, -0.0625f},
        {&three, kLoop, kPlain, 2.5f, -0.125f},  {&three, kZero, kLin, 2.5f, 0.0f},
        {&three, kHold, kCut, 2.5f, 0.0f},       {&three, kLoop, kCut, 2.5f, 0.0f},
        {&three, kLoop, kLin, 2.5f, 0.0f},
        {&ramp, kLoop, kPlain, 4.0f, 0.0f},      {&ramp, kLoop, kPlain, 3.5f, 1.5f},
        {&ramp, kLoop, kPlain, -0.5f, 1.5f},     {&ramp, kLoop, kPlain, -4.0f, 9.995726e-05f},
        {&ramp, kLoop, kPlain, -8.0f, 9.995726e-05f}, {&ramp, kLoop, kPlain, 3.99995f, 9.995726e-05f},
        {&ramp, kLoop, kPlain, kNaN, 9.995726e-05f},  {&ramp, kLoop, kPlain, kInf, 9.995726e-05f},
        {&ramp, kLoop, kPlain, -kInf, 9.995726e-05f},
        {&ramp, kZero, kPlain, 4.0f, 0.0f},      {&ramp, kZero, kPlain, 3.99995f, 7.511439e-05f},
        {&ramp, kZero, kPlain, -3.0f, 0.0f},     {&ramp, kZero, kPlain, 5.0f, 0.0f},
        {&ramp, kZero, kPlain, kNaN, 0.0f},      {&ramp, kZero, kLin, kInf, 0.0f},
        {&ramp, kHold, kPlain, 7.0f, 3.0f},      {&ramp, kHold, kPlain, -4.0f, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bits(Sample1D(kCatmullRom, c.b, c.o, *c.arr, c.x)), Bits(c.want))
            << "border " << c.b << " over " << c.o << " x " << c.x << " got "
            << Sample1D(kCatmullRom, c.b, c.o, *c.arr, c.x);

    CubicTable<float> t;
    for (int o = 0; o < 3; ++o) {
        EXPECT_EQ(t.f[kCatmullRom][kZero][o](one.data(), R3{1, 1, 1}, V3{0.5f, 0.5f, 0.5f}), 0.177978515625f);
        // Hold reads a NaN fraction into every x step.
        EXPECT_TRUE(std::isnan(Sample1D(kCatmullRom, kHold, static_cast<Over>(o), ramp, kNaN)));
        EXPECT_TRUE(std::isnan(Sample1D(kTricubic, kHold, static_cast<Over>(o), ramp, kNaN)));
    }

    // The half pattern of 1.0 and a char -1, one element, zero border, x = 0.5.
    const KSVHalf h = KSVHalf::FromBits(0x3c00);
    const char m = -1;
    // The element is converted before weighting, so the half 1.0 gives the float result 0.5625 and
    // the char -1 gives its negation.
    EXPECT_EQ(I::TriCatmullRom_zero(&h, R3{1, 1, 1}, V3{0.5f, 0, 0}), 0.5625f);
    EXPECT_EQ(I::TriCatmullRom_zero(&m, R3{1, 1, 1}, V3{0.5f, 0, 0}), -0.5625f);
}

TEST(KSVInterpolation, LoopOffsetsRepeatOnShortAxes)
{
    // n = 3, base 0: the x samples are elements 2, 0, 1, 2.
    const std::vector<float> a{5, -1, 3};
    // p lists elements 2, 0, 1, 2 of a, that is 3, 5, -1, 3. With n = 3 the fourth tap wraps back
    // to element 2, and the 1-D sampler must match the bare Cubic and CatmullRom kernels fed those
    // taps.
    const float p[4] = {3, 5, -1, 3};
    for (float t : {0.0f, 0.3f, 0.5f, 0.9f}) {
        EXPECT_EQ(Sample1D(kTricubic, kLoop, kPlain, a, t), I::Cubic(p, t));
        EXPECT_EQ(Sample1D(kCatmullRom, kLoop, kPlain, a, t), I::CatmullRom(p, t));
    }
}

// A small array with values -128..127 in all three element types.
struct TypedArrays
{
    R3 res;
    std::vector<float> f;
    std::vector<KSVHalf> h;
    std::vector<char> c;
    // Every value is an integer in -128..127, which float, KSVHalf and char all hold exactly, so
    // the three arrays store the same numbers and only the element read differs.
    explicit TypedArrays(R3 r, uint32_t seed) : res(r)
    {
        std::mt19937 gen(seed);
        const size_t n = static_cast<size_t>(r.x) * r.y * r.z;
        for (size_t i = 0; i < n; ++i) {
            const int v = static_cast<int>(gen() % 256) - 128;
            f.push_back(static_cast<float>(v));
            h.push_back(KSVHalf(static_cast<float>(v)));
            c.push_back(static_cast<char>(v));
        }
    }
};

TEST(KSVInterpolation, ElementPositionsReturnTheElement)
{
    const TypedArrays a(R3{6, 5, 4}, 7);
    for (Fn<float> f : AllSamplers<float>())
        for (int z = 0; z < 4; ++z)
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 6; ++x) {
                    const float v = f(a.f.data(), a.res, V3{float(x), float(y), float(z)});
                    // Whole positions inside the 6x5x4 grid must return their element exactly for
                    // all 21 samplers; the flat index is x + 6 * (y + 5 * z).
                    ASSERT_EQ(v, a.f[static_cast<size_t>(x + 6 * (y + 5 * z))]) << x << " " << y << " " << z;
                }
}

TEST(KSVInterpolation, ElementTypesGiveTheSameBits)
{
    const TypedArrays a(R3{7, 6, 5}, 11);
    const auto ff = AllSamplers<float>();
    const auto fh = AllSamplers<KSVHalf>();
    const auto fc = AllSamplers<char>();
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(-3.0f, 10.0f);
    // Positions in -3..10 on a 7x6x5 grid fall both inside and outside the grid, so every border
    // path runs. Float, half and char arrays must give identical bits for each sampler index.
    for (int s = 0; s < 300; ++s) {
        const V3 p{u(gen), u(gen), u(gen)};
        for (size_t k = 0; k < ff.size(); ++k) {
            const uint32_t want = Bits(ff[k](a.f.data(), a.res, p));
            ASSERT_EQ(Bits(fh[k](a.h.data(), a.res, p)), want) << "sampler " << k;
            ASSERT_EQ(Bits(fc[k](a.c.data(), a.res, p)), want) << "sampler " << k;
        }
    }
    // The element reads themselves.
    const KSVHalf one = KSVHalf::FromBits(0x3c00), three = KSVHalf::FromBits(0x4200);
    const KSVHalf halves[2] = {one, three};
    const char chars[2] = {static_cast<char>(-128), 127};
    // Halves 1 and 3 average to 2, and chars -128 and 127 average to -0.5, so both element reads
    // keep sign and full range.
    EXPECT_EQ(I::Trilinear_hold(halves, R3{2, 1, 1}, V3{0.5f, 0, 0}), 2.0f);
    EXPECT_EQ(I::Trilinear_zero(chars, R3{2, 1, 1}, V3{0.5f, 0, 0}), -0.5f);
}

// The interior road must give the bits of the general road.
template <typename Border, typename Step>
void CompareRoads(const TypedArrays& a, const char* name)
{
    using namespace ksvinterp_detail;
    // The last template argument of CubicSample selects the interior path (true) or the general
    // path (false). Positions in -1..9 on the 9x8x10 grid cover interior cells as well as cells at
    // and past the edges.
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(-1.0f, 9.0f);
    for (int s = 0; s < 400; ++s) {
        const V3 p{u(gen), u(gen), u(gen)};
        const float fast = CubicSample<Border, Step, float, true>(a.f.data(), a.res, p);
        const float slow = CubicSample<Border, Step, float, false>(a.f.data(), a.res, p);
        ASSERT_EQ(Bits(fast), Bits(slow)) << name << " at " << p.x << " " << p.y << " " << p.z;
        // The half array read through the interior path must also give the bits of the float
        // general path.
        const float fastH = CubicSample<Border, Step, KSVHalf, true>(a.h.data(), a.res, p);
        ASSERT_EQ(Bits(fastH), Bits(slow)) << name;
    }
}

TEST(KSVInterpolation, InteriorRoadGivesTheGeneralRoadsBits)
{
    using namespace ksvinterp_detail;
    const TypedArrays a(R3{9, 8, 10}, 13);
    // The six pairings spread over both kernels, all three borders and all three overshoot modes.
    CompareRoads<CubicZero, StepCubic>(a, "cubic zero");
    CompareRoads<CubicLoop, StepCubicCut>(a, "cubic loop cut");
    CompareRoads<CubicHold, StepCubicLin>(a, "cubic hold lin");
    CompareRoads<CubicZero, StepCatmullRomLin>(a, "catmull-rom zero lin");
    CompareRoads<CubicLoop, StepCatmullRom>(a, "catmull-rom loop");
    CompareRoads<CubicHold, StepCatmullRomCut>(a, "catmull-rom hold cut");
}

TEST(KSVInterpolation, CutAndLinStayWithinTheSamples)
{
    const TypedArrays a(R3{6, 6, 6}, 17);
    CubicTable<float> t;
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> u(-2.0f, 7.0f);
    for (int s = 0; s < 300; ++s) {
        const V3 p{u(gen), u(gen), u(gen)};
        // o starts at 1, so only cut and lin are checked. With samples in -128..127, their results
        // must never leave that range, whereas plain may overshoot it.
        for (int k = 0; k < 2; ++k)
            for (int b = 0; b < 3; ++b)
                for (int o = 1; o < 3; ++o) {
                    const float v = t.f[k][b][o](a.f.data(), a.res, p);
                    ASSERT_GE(v, -128.0f);
                    ASSERT_LE(v, 127.0f);
                }
    }
    // Where plain stays inside every step's interval, cut and lin agree with it:
    // on a constant array everything is the constant.
    const std::vector<float> flat(64, 2.5f);
    // b starts at 1 because zero border blends zeros in outside the grid and would not give 2.5 at
    // these positions. The position lies outside on x and z, so loop and hold both run.
    for (int k = 0; k < 2; ++k)
        for (int b = 1; b < 3; ++b)
            for (int o = 0; o < 3; ++o)
                EXPECT_EQ(t.f[k][b][o](flat.data(), R3{4, 4, 4}, V3{-1.3f, 2.7f, 9.1f}), 2.5f);
}

TEST(KSVInterpolation, NonFiniteSamplesPropagateAndFarCoordinatesStayInside)
{
    std::vector<float> a{1, 2, kInf, 4, 5};
    // 0 * inf is NaN: the infinite sample poisons its step even at fraction 0.
    EXPECT_TRUE(std::isnan(Sample1D(kCatmullRom, kHold, kPlain, a, 1.0f)));
    // The linear case at x = 1.0 reads elements 1 and 2 and weights the infinite one by 0, so the
    // product is still NaN.
    EXPECT_TRUE(std::isnan(Sample1D(kTricubic, kZero, kCut, a, 1.0f)));
    EXPECT_TRUE(std::isnan(Linear1D(kHold, a, 1.0f)));
    // Coordinates whose floor does not fit an int: no read outside (checked by
    // the sanitizers), any value.
    const std::vector<float> b{1, 2, 3};
    for (float x : {3e9f, -3e9f, 1e30f, -1e30f, kInf, -kInf, kNaN})
        for (int k = 0; k < 2; ++k)
            for (int bd = 0; bd < 3; ++bd)
                for (int o = 0; o < 3; ++o) (void)Sample1D(static_cast<Kernel>(k), static_cast<Border>(bd), static_cast<Over>(o), b, x);
}

TEST(KSVInterpolation, ArrayValueByIndex)
{
    const float v[5] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    // Nearest truncates, so 2.75 and 3.999 give elements 2 and 3. Linear blends 4 + 0.75 * (8 - 4)
    // = 7. The cubic kinds give element 2 here, as nearest does. Indices are clamped to
    // 0..count-1, a NaN index reads element 0, and a count of zero or below returns 0.
    struct Case
    {
        int count;
        double index;
        I::m_enum_type type;
        float want;
    } cases[] = {
        {5, 2.75, I::INTERPOLATION_NEAREST, 4.0f},  {5, 2.75, I::INTERPOLATION_LINEAR, 7.0f},
        {5, 2.75, I::INTERPOLATION_CUBIC, 4.0f},    {5, 2.75, I::INTERPOLATION_CATMULLROM_LIN, 4.0f},
        {5, -3.0, I::INTERPOLATION_LINEAR, 1.0f},   {5, 0.0, I::INTERPOLATION_LINEAR, 1.0f},
        {5, 4.0, I::INTERPOLATION_LINEAR, 16.0f},   {5, 99.0, I::INTERPOLATION_NEAREST, 16.0f},
        {5, 3.999, I::INTERPOLATION_NEAREST, 8.0f}, {0, 1.0, I::INTERPOLATION_LINEAR, 0.0f},
        {-2, 1.0, I::INTERPOLATION_LINEAR, 0.0f},   {1, 0.5, I::INTERPOLATION_LINEAR, 1.0f},
        {5, std::nan(""), I::INTERPOLATION_LINEAR, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(I::GetInterpolatedArrayValueByIndex(v, c.count, c.index, c.type), c.want) << c.index;
}

}  // namespace
