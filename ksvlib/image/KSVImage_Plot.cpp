// Plotting single pixels with the blend modes, anti-aliased points, clipped
// lines and rectangles.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_Internal.h"

using ksvimg::Channels;
using ksvimg::DispatchDepth;
using ksvimg::FullScale;

namespace {

using Plot = KSVImage::__PlotStruct;

// The record's colour of the channel type T.
template <typename T>
const T* PlotColour(const Plot& p)
{
    // Picks the record's 8-bit, 16-bit or float colour array by the channel type's size, so one
    // template body serves every depth.
    if constexpr (sizeof(T) == 1)
        return p.rgba8;
    else if constexpr (sizeof(T) == 2)
        return p.rgba16;
    else
        return p.rgbaF;
}

template <typename T>
T* PlotColour(Plot& p)
{
    // The non-const overload reuses the const one; writes go to the caller's own record.
    return const_cast<T*>(PlotColour<T>(static_cast<const Plot&>(p)));
}

// Clip, then the depth test (the depth buffer is never written).
bool Accept(const KSVImage& img, const Plot& p, int x, int y)
{
    if (!img.pixels || x < 0 || y < 0 || x >= img.width || y >= img.height) return false;
    if (p.clipOn && (x < p.clipMinX || x > p.clipMaxX || y < p.clipMinY || y > p.clipMaxY)) return false;
    if (!img.zBuffer) return true;
    const float* z = img.zBuffer + int64_t(y) * img.width + x;
    // A smaller z wins: the point passes only when it lies in front of the stored depth.
    if (p.z < *z) return true;
    // With zEdges set, a point hidden at its own pixel still passes if it is in front of any
    // existing one of the four neighbours.
    if (!p.zEdges) return false;
    if (x > 0 && p.z < z[-1]) return true;
    if (x + 1 < img.width && p.z < z[1]) return true;
    if (y > 0 && p.z < z[-img.width]) return true;
    if (y + 1 < img.height && p.z < z[img.width]) return true;
    return false;
}

enum class Blend { replace, overlay, add, screen };

template <typename T>
void BlendPixel(T* c, const T* col, Blend blend)
{
    // Replace copies all four channels, alpha included, whatever that alpha is.
    if (blend == Blend::replace) {
        std::memcpy(c, col, 4 * sizeof(T));
        return;
    }
    if constexpr (sizeof(T) == 4) {
        const float a = col[3];
        if (!(a > 0)) return;  // NaN alpha draws nothing
        if (blend == Blend::overlay) {
            // Overlay mixes by the source alpha and adds that alpha to the destination's, capped
            // at 1; an alpha of 1 or more copies the colour outright.
            if (a < 1) {
                for (int k = 0; k < 3; ++k) c[k] = (1 - a) * c[k] + a * col[k];
                c[3] = std::min(1.0f, c[3] + a);
            } else {
                for (int k = 0; k < 3; ++k) c[k] = col[k];
                c[3] = std::min(1.0f, a);
            }
        } else if (blend == Blend::add) {
            // Float add leaves the colour channels uncapped; only alpha is held to 1.
            for (int k = 0; k < 3; ++k) c[k] = c[k] + a * col[k];
            c[3] = std::min(1.0f, c[3] + a);
        } else {
            // Screen computes c + s - c * s, i.e. 1 - (1 - c)(1 - s), with s the colour weighted
            // by alpha; channels already at 1 or above are left unchanged.
            for (int k = 0; k < 3; ++k) {
                if (c[k] < 1) {
                    const float s = a * col[k];
                    c[k] = c[k] + s - c[k] * s;
                }
            }
            if (c[3] < 1) c[3] = std::clamp(c[3] + a - c[3] * a, 0.0f, 1.0f);
        }
    } else {
        constexpr uint32_t F = FullScale<T>();
        const uint32_t a = col[3];
        if (a == 0) return;
        if (blend == Blend::overlay) {
            if (a == F) {
                std::memcpy(c, col, 4 * sizeof(T));
                return;
            }
            // Integer overlay, e.g. 8-bit with destination 100, colour 200, alpha 128: (100 * 127
            // + 200 * 128) / 255 truncates to 150.
            for (int k = 0; k < 3; ++k) c[k] = T(std::min(F, (c[k] * (F - a) + col[k] * a) / F));
            c[3] = T(std::min(F, c[3] + a));
        } else if (blend == Blend::add) {
            // Add scales the source by alpha / F and saturates each channel at F.
            for (int k = 0; k < 3; ++k) c[k] = T(std::min(F, c[k] + col[k] * a / F));
            c[3] = T(std::min(F, c[3] + a));
        } else {
            const float inv = 1.0f / F;
            // kk folds alpha / F and the colour's own 1 / F into one factor, so s is the
            // alpha-weighted colour on a 0..1 scale, as d is.
            const float kk = a * inv * inv;
            for (int k = 0; k < 3; ++k) {
                if (c[k] < F) {
                    const float d = c[k] * inv;
                    const float s = col[k] * kk;
                    c[k] = T(ksvimg::TruncToChannel((d + s - d * s) * F, F));
                }
            }
            if (c[3] < F) {
                const float d = float(c[3]) / F, t = float(a) / F;
                c[3] = T(ksvimg::TruncToChannel((d + t - d * t) * F, F));
            }
        }
    }
}

void PlotBlend(KSVImage& img, const Plot& p, Blend blend)
{
    if (!Accept(img, p, p.x, p.y)) return;
    const int64_t k = 4 * (int64_t(p.y) * img.width + p.x);
    DispatchDepth(img, [&](auto tag) {
        using T = decltype(tag);
        BlendPixel(Channels<T>(img) + k, PlotColour<T>(p), blend);
    });
}

// The point's weight spread over the four pixels around (fx, fy).
void PlotBlendAA(KSVImage& img, const Plot& p, Blend blend)
{
    if (!img.pixels) return;
    const double fx = p.fx, fy = p.fy;
    // Points down to -1 are kept because their right or lower neighbour can still fall inside; the
    // clip window is widened by one pixel for the same reason.
    if (!(fx > -1 && fx < img.width && fy > -1 && fy < img.height)) return;  // NaN too
    if (p.clipOn && !(fx > p.clipMinX - 1.0 && fx < p.clipMaxX + 1.0 && fy > p.clipMinY - 1.0 &&
                      fy < p.clipMaxY + 1.0))
        return;
    // u and v are the fractional parts (1 + fx keeps the fmod argument positive above -1), e.g. fx
    // 2.25, fy 3.5 give x0 2, y0 3, u 0.25, v 0.5 and weights 0.375, 0.125, 0.375, 0.125.
    const double u = std::fabs(std::fmod(1 + fx, 1.0)), v = std::fabs(std::fmod(1 + fy, 1.0));
    const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    const double w[4] = {(1 - u) * (1 - v), u * (1 - v), (1 - u) * v, u * v};
    const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
    DispatchDepth(img, [&](auto tag) {
        using T = decltype(tag);
        // A transparent source is dropped before any of the four plots.
        const T a = PlotColour<T>(p)[3];
        if constexpr (sizeof(T) == 4) {
            if (!(a > 0)) return;
        } else {
            if (a == 0) return;
        }
        // Each neighbour is plotted from a copy whose alpha is the source alpha times its weight
        // and goes through PlotBlend's clip and depth test on its own; float alpha is capped at 1
        // first, integer alpha truncates.
        Plot q = p;
        for (int i = 0; i < 4; ++i) {
            q.x = x0 + dx[i];
            q.y = y0 + dy[i];
            if constexpr (sizeof(T) == 4)
                PlotColour<T>(q)[3] = float(std::min(a, 1.0f) * w[i]);
            else
                PlotColour<T>(q)[3] = T(a * w[i]);
            PlotBlend(img, q, blend);
        }
    });
}

Blend WholePixelBlend(KSVImage::m_enum_drawModes mode)
{
    switch (mode) {
    case KSVImage::drawOverlay: return Blend::overlay;
    case KSVImage::drawAdd: return Blend::add;
    case KSVImage::drawScreen: return Blend::screen;
    // Any other mode, including unknown values, replaces the pixel.
    default: return Blend::replace;
    }
}

Blend SubPixelBlend(KSVImage::m_enum_drawModes mode)
{
    // Sub-pixel plots never use replace, which would ignore the weighted alphas; every mode but
    // add and screen blends as overlay.
    return mode == KSVImage::drawAdd ? Blend::add : mode == KSVImage::drawScreen ? Blend::screen : Blend::overlay;
}

}  // namespace

void KSVImage::PlotOverlay(const __PlotStruct& p) { PlotBlend(*this, p, Blend::overlay); }
void KSVImage::PlotAdd(const __PlotStruct& p) { PlotBlend(*this, p, Blend::add); }
void KSVImage::PlotScreen(const __PlotStruct& p) { PlotBlend(*this, p, Blend::screen); }
void KSVImage::PlotOverlayAA(const __PlotStruct& p) { PlotBlendAA(*this, p, Blend::overlay); }
void KSVImage::PlotAddAA(const __PlotStruct& p) { PlotBlendAA(*this, p, Blend::add); }
void KSVImage::PlotScreenAA(const __PlotStruct& p) { PlotBlendAA(*this, p, Blend::screen); }
void KSVImage::PlotReplace(const __PlotStruct& p) { PlotBlend(*this, p, Blend::replace); }
void KSVImage::PlotMode(const __PlotStruct& p, m_enum_drawModes mode) { PlotBlend(*this, p, WholePixelBlend(mode)); }
void KSVImage::PlotModeAA(const __PlotStruct& p, m_enum_drawModes mode) { PlotBlendAA(*this, p, SubPixelBlend(mode)); }

namespace {

// Cohen-Sutherland clipping of (x0, y0)-(x1, y1) to the window; false when
// nothing of the segment lies inside.
bool ClipSegment(double& x0, double& y0, double& x1, double& y1, double xmin, double xmax, double ymin, double ymax)
{
    enum { left = 1, right = 2, below = 4, above = 8 };
    auto code = [&](double x, double y) {
        return (x < xmin ? left : 0) | (x > xmax ? right : 0) | (y < ymin ? below : 0) | (y > ymax ? above : 0);
    };
    int c0 = code(x0, y0), c1 = code(x1, y1);
    // Each step puts one end on an edge; a few more than four steps can only
    // come from rounding, and end the clip with nothing drawn.
    for (int guard = 0; guard < 16; ++guard) {
        // Both ends inside accepts the segment; both outside past a shared edge rejects it.
        if (!(c0 | c1)) return true;
        if (c0 & c1) return false;
        // The outside end moves to its crossing with the first edge its code names; the division
        // is never by zero, as one end beyond an edge and the other not forces the two coordinates
        // apart.
        const int c = c0 ? c0 : c1;
        double x, y;
        if (c & left) {
            x = xmin;
            y = y0 + (y1 - y0) * (xmin - x0) / (x1 - x0);
        } else if (c & right) {
            x = xmax;
            y = y0 + (y1 - y0) * (xmax - x0) / (x1 - x0);
        } else if (c & below) {
            y = ymin;
            x = x0 + (x1 - x0) * (ymin - y0) / (y1 - y0);
        } else {
            y = ymax;
            x = x0 + (x1 - x0) * (ymax - y0) / (y1 - y0);
        }
        if (c == c0) {
            x0 = x, y0 = y, c0 = code(x0, y0);
        } else {
            x1 = x, y1 = y, c1 = code(x1, y1);
        }
    }
    return false;
}

// The record of the line's point at t: colour and depth interpolated when the
// ends differ, the alpha then scaled by the coverage k (sub-pixel lines).
template <typename T>
void LinePoint(Plot& q, const Plot& s, const Plot& e, bool colourDiffers, float t, double k)
{
    const T* cs = PlotColour<T>(s);
    const T* ce = PlotColour<T>(e);
    T* c = PlotColour<T>(q);
    // t runs from 0 at the start to 1 at the end of the unclipped segment, so a clipped line keeps
    // the colours it would have had.
    if (colourDiffers) {
        for (int i = 0; i < 4; ++i) {
            const float v = cs[i] * (1 - t) + ce[i] * t;
            if constexpr (sizeof(T) == 4)
                c[i] = v;
            else
                c[i] = T(ksvimg::TruncToChannel(v, FullScale<T>()));
        }
    } else {
        std::memcpy(c, cs, 4 * sizeof(T));
    }
    // q is a copy of start, so with equal depths it already holds start.z.
    if (s.z != e.z) q.z = s.z * (1 - t) + e.z * t;
    // A coverage below 1 fades only alpha, as for the shorter final step of a sub-pixel line.
    if (k != 1) {
        if constexpr (sizeof(T) == 4)
            c[3] = float(c[3] * k);
        else
            c[3] = T(c[3] * k);
    }
}

}  // namespace

void KSVImage::DrawLine(__PlotStruct start, __PlotStruct end, unsigned char subPixel, m_enum_drawModes mode)
{
    if (!pixels) return;
    bool visible = false, colourDiffers = false;
    DispatchDepth(*this, [&](auto tag) {
        using T = decltype(tag);
        // Nothing is drawn when both ends have zero alpha; colourDiffers lets equal ends skip
        // per-point interpolation.
        const T as = PlotColour<T>(start)[3], ae = PlotColour<T>(end)[3];
        if constexpr (sizeof(T) == 4)
            visible = as > 0 || ae > 0;
        else
            visible = as != 0 || ae != 0;
        colourDiffers = std::memcmp(PlotColour<T>(start), PlotColour<T>(end), 4 * sizeof(T)) != 0;
    });
    if (!visible) return;

    const ksvimg::Window win = ksvimg::DrawWindow(*this, start);
    // Clipping keeps two pixels beyond the window on each side; points there still meet the
    // per-pixel clip in Accept.
    const double xmin = win.xmin - 2.0, xmax = win.xmax + 2.0, ymin = win.ymin - 2.0, ymax = win.ymax + 2.0;

    double x0, y0, x1, y1;
    if (subPixel) {
        x0 = start.fx, y0 = start.fy, x1 = end.fx, y1 = end.fy;
        if (!ksvimg::UsableCoordinate(x0) || !ksvimg::UsableCoordinate(y0) || !ksvimg::UsableCoordinate(x1) ||
            !ksvimg::UsableCoordinate(y1))
            return;
        // A zero-length line plots the start point once.
        if (x1 - x0 == 0 && y1 - y0 == 0) {
            PlotModeAA(start, mode);
            return;
        }
    } else {
        if (start.x == end.x && start.y == end.y) {
            PlotMode(start, mode);
            return;
        }
        x0 = start.x, y0 = start.y, x1 = end.x, y1 = end.y;
    }
    const double dx = x1 - x0, dy = y1 - y0;
    double cx0 = x0, cy0 = y0, cx1 = x1, cy1 = y1;
    // dx, dy and the unclipped ends stay untouched for t, so interpolation ignores where clipping
    // cut the line.
    if (!ClipSegment(cx0, cy0, cx1, cy1, xmin, xmax, ymin, ymax)) return;

    auto plotAt = [&](double px, double py, float t, double k) {
        if (!ksvimg::UsableCoordinate(px) || !ksvimg::UsableCoordinate(py)) return;
        // Each point starts as a copy of the start record, so clip settings and flags come from
        // start; unusable coordinates are skipped.
        Plot q = start;
        DispatchDepth(*this, [&](auto tag) { LinePoint<decltype(tag)>(q, start, end, colourDiffers, t, k); });
        if (subPixel) {
            q.fx = float(px), q.fy = float(py);
            PlotModeAA(q, mode);
        } else {
            q.x = int(px), q.y = int(py);
            PlotMode(q, mode);
        }
    };

    if (!subPixel) {
        // Steps one pixel along the longer axis, equal lengths going along y; the minor coordinate
        // rounds half away from zero, so (0, 0)-(4, 2) plots (0, 0), (1, 1), (2, 1), (3, 2), (4,
        // 2).
        const bool alongX = std::fabs(dy) < std::fabs(dx);
        const double m0 = alongX ? x0 : y0, d = alongX ? dx : dy;
        const double n0 = alongX ? y0 : x0, dn = alongX ? dy : dx;
        // Coordinates are whole here, so d >= 1 means a positive direction.
        const int step = d >= 1 ? 1 : -1;
        // The loop covers the rounded clipped ends inclusively.
        const int64_t ms = int64_t(std::round(alongX ? cx0 : cy0)), me = int64_t(std::round(alongX ? cx1 : cy1));
        for (int64_t m = ms; step > 0 ? m <= me : m >= me; m += step) {
            const float t = float(m - m0) / float(d);
            const double n = n0 + std::trunc(dn * t + (dn >= 0 ? 0.5 : -0.5));
            plotAt(alongX ? double(m) : n, alongX ? n : double(m), t, 1);
        }
        return;
    }

    const bool alongX = std::fabs(dx) > std::fabs(dy);
    const double m0 = alongX ? x0 : y0, d = alongX ? dx : dy;
    const double n0 = alongX ? y0 : x0, dn = alongX ? dy : dx;
    // Unit steps run from the clipped start along the major axis, the minor coordinate left
    // unrounded.
    const int step = d > 0 ? 1 : -1;
    const double me = alongX ? cx1 : cy1;
    for (double m = alongX ? cx0 : cy0;;) {
        const float t = float(m - m0) / float(d);
        const double n = n0 + dn * t;
        plotAt(alongX ? m : n, alongX ? n : m, t, 1);
        const double next = m + step;
        // Example: from 0.5 toward a clipped end at 3.2 it plots 0.5, 1.5 and 2.5, then the end
        // point with coverage 0.7.
        if (step > 0 ? next >= me : next <= me) {
            // The last point sits on the clipped end, covered by the last step's length.
            const float te = float(me - m0) / float(d);
            plotAt(cx1, cy1, te, std::fabs(me - m));
            break;
        }
        m = next;
    }
}

void KSVImage::DrawRectangle(const __PlotStruct& a, const __PlotStruct& b, unsigned char filled,
                             unsigned char subPixel, m_enum_drawModes mode)
{
    if (!pixels) return;
    int ax = a.x, ay = a.y, bx = b.x, by = b.y;
    // Sub-pixel corners are truncated to whole pixels; every edge is then drawn as a whole-pixel
    // line.
    if (subPixel) {
        if (!ksvimg::UsableCoordinate(a.fx) || !ksvimg::UsableCoordinate(a.fy) || !ksvimg::UsableCoordinate(b.fx) ||
            !ksvimg::UsableCoordinate(b.fy))
            return;
        ax = int(a.fx), ay = int(a.fy), bx = int(b.fx), by = int(b.fy);
    }
    const int xmin = std::min(ax, bx), xmax = std::max(ax, bx), ymin = std::min(ay, by), ymax = std::max(ay, by);
    auto line = [&](int x0, int y0, int x1, int y1) {
        // Every edge takes a's record, so b supplies only its corner position.
        Plot s = a, e = a;
        s.x = x0, s.y = y0, e.x = x1, e.y = y1;
        DrawLine(s, e, 0, mode);
    };
    if (filled) {
        // Rows beyond the image and its 2-pixel margin clip to nothing.
        const int y0 = std::max(ymin, -3), y1 = std::min(ymax, height + 2);
        // Each row runs from xmin to xmax inclusive.
        for (int y = y0; y <= y1; ++y) line(xmin, y, xmax, y);
        return;
    }
    // A zero-width or zero-height rectangle is one line, so no pixel is plotted twice.
    if (xmin == xmax || ymin == ymax) {
        line(xmin, ymin, xmax, ymax);
        return;
    }
    // Each edge stops one short of the next corner so every corner is plotted once, e.g. (0,
    // 0)-(3, 2) draws (0, 0)-(2, 0), (3, 0)-(3, 1), (3, 2)-(1, 2) and (0, 2)-(0, 1).
    line(xmin, ymin, xmax - 1, ymin);
    line(xmax, ymin, xmax, ymax - 1);
    line(xmax, ymax, xmin + 1, ymax);
    line(xmin, ymax, xmin, ymin + 1);
}
