// Creating, copying, cropping and converting image buffers.
#include <algorithm>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_Internal.h"

using ksvimg::PixelCount;

// Frees the pixel and depth buffers, then resets the memory record and zeroes size, depth and
// name, so an empty image always has null pixels and a bitDepth of 0; every Set overload relies on
// this to start over.
void KSVImage::Clear()
{
    ksvmem::Free(memory, pixels);
    ksvmem::Free(memory, zBuffer);
    ksvmem::Reset(memory);
    width = 0;
    height = 0;
    bitDepth = static_cast<m_enum_bitDepths>(0);
    name[0] = 0;
}

int64_t KSVImage::GetPixelBytes() const
{
    // The bitDepth value is the byte count per channel, so a 10 x 4 image at bitDepth16 takes 40 *
    // 4 * 2 = 320 bytes.
    return pixels ? PixelCount(*this) * 4 * bitDepth : 0;
}

int KSVImage::Set(int w, int h, m_enum_bitDepths depth, const char* newName, unsigned char clear)
{
    // The name may be this image's own, which Clear empties.
    char kept[kNameCapacity];
    if (newName) {
        // The bounded length means a name without a terminator within kNameCapacity is never read
        // past it; such a name, or one of 2048 characters or more, still clears the image before
        // the refusal.
        const size_t len = strnlen(newName, kNameCapacity);
        if (len >= static_cast<size_t>(kNameCapacity)) {
            Clear();
            return ksverr::kIllegalParameter;
        }
        std::memcpy(kept, newName, len + 1);
    }
    Clear();
    return ksvimg::AllocatePixels(*this, w, h, depth, newName ? kept : nullptr, clear);
}

int ksvimg::AllocatePixels(KSVImage& img, int w, int h, KSVImage::m_enum_bitDepths depth, const char* name,
                           unsigned char clear)
{
    // Sizes below 1 and any depth other than 1, 2 or 4 are refused before anything is allocated.
    if (w < 1 || h < 1 || (depth != KSVImage::bitDepth8 && depth != KSVImage::bitDepth16 &&
                           depth != KSVImage::bitDepth32))
        return ksverr::kIllegalParameter;
    int64_t bytes = 0;
    // The size is computed in 64 bits as w * h * 4 * depth; 1920 x 1080 at bitDepth32 gives
    // 2073600 * 16 = 33177600 bytes. A false answer from ArrayBytes is reported as a memory
    // failure.
    if (!ksvmem::ArrayBytes(static_cast<int64_t>(w) * h, 4 * static_cast<int64_t>(depth), &bytes))
        return ksverr::kMemory;
    // A nonzero clear asks for a zero-filled block; otherwise the pixel contents are left as the
    // allocator returns them.
    void* block = clear ? ksvmem::Calloc(img.memory, bytes, 1) : ksvmem::Malloc(img.memory, bytes);
    if (!block) return ksverr::kMemory;
    img.pixels = static_cast<unsigned char*>(block);
    img.width = w;
    img.height = h;
    img.bitDepth = depth;
    // No length check here: the callers copy only names shorter than kNameCapacity, so the copy
    // with its terminator fits.
    if (name) std::memcpy(img.name, name, std::strlen(name) + 1);
    return 0;
}

int ksvimg::SetForLoad(KSVImage& img, int w, int h, KSVImage::m_enum_bitDepths depth, const char* name,
                       unsigned char clear)
{
    // What KeptLimit takes from the image is put back right after Clear, which resets the memory
    // record.
    const KeptLimit limit(img);
    // The name may be the image's own, which Clear empties.
    char kept[KSVImage::kNameCapacity];
    const bool named = name && strnlen(name, KSVImage::kNameCapacity) < static_cast<size_t>(KSVImage::kNameCapacity);
    if (named) std::strcpy(kept, name);
    img.Clear();
    limit.Restore(img);
    // Unlike Set, an overlong name is refused only after the image has already been cleared.
    if (name && !named) return ksverr::kIllegalParameter;
    // A header can describe more pixels than the machine holds; asking for
    // them would only end in swapping or the allocator's failure.
    int64_t bytes = 0;
    const int64_t physical = ksvmem::PhysicalBytes();
    // The check is skipped when the physical size is unknown (not positive) or the sizes are below
    // 1; AllocatePixels then refuses the bad sizes itself.
    if (w >= 1 && h >= 1 && physical > 0 &&
        ksvmem::ArrayBytes(static_cast<int64_t>(w) * h, 4 * static_cast<int64_t>(depth), &bytes) && bytes > physical)
        return ksverr::kMemory;
    return AllocatePixels(img, w, h, depth, named ? kept : nullptr, clear);
}

int KSVImage::Set(KSVImage& source)
{
    // Clearing first makes a copy onto itself find null pixels, so it returns with the image
    // empty.
    Clear();
    if (!source.pixels) return ksverr::kIllegalParameter;  // also the copy onto itself, now empty
    int rc = Set(source.width, source.height, source.bitDepth, source.name, 0);
    if (rc != 0) return rc;
    std::memcpy(pixels, source.pixels, static_cast<size_t>(GetPixelBytes()));
    if (source.zBuffer) {
        // If the depth buffer cannot be made, the half-built copy is cleared rather than left
        // without its depths.
        if (CreateZBuffer() != 0) {
            Clear();
            return ksverr::kMemory;
        }
        std::memcpy(zBuffer, source.zBuffer, sizeof(float) * static_cast<size_t>(PixelCount(*this)));
    }
    return 0;
}

int KSVImage::Set(KSVImage& source, int x0, int y0, int x1, int y1)
{
    if (!source.pixels) return ksverr::kInvalidState;
    // The copy from itself is refused before Clear, so the image stays as it was.
    if (source.pixels == pixels) return ksverr::kNotInPlace;
    Clear();
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // Corners (5, 2) and (1, 7) become x0 = 1, x1 = 5, y0 = 2, y1 = 7, which is a 5 x 6 crop. A
    // rectangle out of range leaves this image empty, because Clear has already run.
    if (x0 < 0 || x1 >= source.width || y0 < 0 || y1 >= source.height) return ksverr::kIllegalParameter;
    const int rc = Set(x1 - x0 + 1, y1 - y0 + 1, source.bitDepth, source.name, 0);
    if (rc != 0) return rc;
    const size_t pix = 4 * static_cast<size_t>(bitDepth);
    const size_t rowBytes = pix * static_cast<size_t>(width);
    for (int y = 0; y < height; ++y) {
        // The byte offset of column x0 in source row y0 + y; each destination row is one
        // contiguous run of rowBytes.
        const size_t src = (static_cast<size_t>(y0 + y) * static_cast<size_t>(source.width) + x0) * pix;
        std::memcpy(pixels + static_cast<size_t>(y) * rowBytes, source.pixels + src, rowBytes);
    }
    return 0;
}

int KSVImage::Set(int w, int h, const unsigned char* rgb, unsigned char alpha)
{
    // Checked first, so a refused call leaves the image as it was.
    if (!rgb) return ksverr::kIllegalParameter;
    // An 8-bit image of the same size is reused, and its name and depth buffer are kept.
    if (!(pixels && width == w && height == h && bitDepth == bitDepth8)) {
        Clear();
        const int rc = Set(w, h, bitDepth8, nullptr, 0);
        if (rc != 0) return rc;
    }
    const int64_t n = PixelCount(*this);
    unsigned char* d = pixels;
    // rgb must hold w * h packed triples in row order, starting with the top row.
    for (int64_t i = 0; i < n; ++i, d += 4, rgb += 3) {
        d[0] = rgb[0];
        d[1] = rgb[1];
        d[2] = rgb[2];
        d[3] = alpha;
    }
    return 0;
}

int KSVImage::CreateZBuffer()
{
    if (!pixels) return ksverr::kInvalidState;  // an empty image has no depth buffer
    const int64_t n = PixelCount(*this);
    // An existing depth buffer is reused. Every call resets all depths to the same value, so
    // calling it again clears the depths.
    if (!zBuffer) {
        zBuffer = ksvmem::Alloc<float>(memory, n);
        if (!zBuffer) return ksverr::kMemory;
    }
    std::fill(zBuffer, zBuffer + n, 1e32f);
    return 0;
}

namespace {

// Converts n values from type S to type D in one buffer: forwards when D is
// not wider than S, backwards otherwise, so no value is overwritten unread.
template <typename S, typename D, typename F>
void ConvertInPlace(void* buffer, int64_t n, F convert)
{
    const S* src = static_cast<const S*>(buffer);
    D* dst = static_cast<D*>(buffer);
    // Going from 8 to 16 bits, dst[i] covers the source bytes 2i and 2i + 1, which are at or after
    // i. Walking backwards therefore reads each of those bytes before it is overwritten.
    if (sizeof(D) <= sizeof(S)) {
        for (int64_t i = 0; i < n; ++i) {
            const S v = src[i];
            dst[i] = convert(v);
        }
    } else {
        for (int64_t i = n - 1; i >= 0; --i) {
            const S v = src[i];
            dst[i] = convert(v);
        }
    }
}

}  // namespace

unsigned char KSVImage::PutBitDepth(m_enum_bitDepths target)
{
    if (!pixels) return 0;
    // Both an unchanged depth and an unknown target answer 1 without touching the image; 0 means
    // the image is empty or the block could not grow.
    if (target == bitDepth || (target != bitDepth8 && target != bitDepth16 && target != bitDepth32)) return 1;
    const int64_t values = PixelCount(*this) * 4;
    const int64_t newBytes = values * target;
    const bool growing = target > bitDepth;
    // The block grows before converting so the wider values fit, and shrinks only after the
    // narrower values have been packed at its front.
    if (growing) {
        void* block = pixels;
        if (!ksvmem::Realloc(memory, &block, newBytes)) return 0;
        pixels = static_cast<unsigned char*>(block);
    }
    if (bitDepth == bitDepth16 && target == bitDepth8) {
        // The narrowing keeps the high byte (0xABCD becomes 0xAB). Widening shifts the value up,
        // so 255 becomes 65280, not 65535.
        ConvertInPlace<uint16_t, uint8_t>(pixels, values, [](uint16_t v) { return uint8_t(v >> 8); });
    } else if (bitDepth == bitDepth8 && target == bitDepth16) {
        ConvertInPlace<uint8_t, uint16_t>(pixels, values, [](uint8_t v) { return uint16_t(v << 8); });
    } else if (bitDepth == bitDepth8 && target == bitDepth32) {
        // 255 maps to 1.0 and 128 to about 0.502.
        ConvertInPlace<uint8_t, float>(pixels, values, [](uint8_t v) { return v / 255.0f; });
    } else if (bitDepth == bitDepth16 && target == bitDepth32) {
        ConvertInPlace<uint16_t, float>(pixels, values, [](uint16_t v) { return v / 65535.0f; });
    } else if (target == bitDepth8) {
        ConvertInPlace<float, uint8_t>(pixels, values,
                                       [](float v) { return uint8_t(ksvimg::RoundFloatToChannel(v, 255.0f)); });
    } else {
        ConvertInPlace<float, uint16_t>(pixels, values,
                                        [](float v) { return uint16_t(ksvimg::RoundFloatToChannel(v, 65535.0f)); });
    }
    bitDepth = target;
    if (!growing) {
        // A refused shrink keeps the larger block; the pixels are converted either way.
        void* block = pixels;
        if (ksvmem::Realloc(memory, &block, newBytes)) pixels = static_cast<unsigned char*>(block);
    }
    return 1;
}

int KSVImage::Extract8bitRGB(unsigned char* out, int w, int h)
{
    if (!pixels) return ksverr::kInvalidState;
    if (!out || w < 1 || h < 1) return ksverr::kIllegalParameter;
    // The width is compared first, so a call where both width and height differ gets the XY code.
    if (w != width) return h == height ? ksverr::kResolutionXDontMatch : ksverr::kResolutionXYDontMatch;
    if (h != height) return ksverr::kResolutionYDontMatch;
    // The values are those of PutBitDepth(1), converted on the fly instead of in a copy.
    const int64_t n = PixelCount(*this);
    // Alpha is dropped, and out receives width * height packed triples.
    for (int64_t i = 0; i < n; ++i, out += 3) {
        for (int c = 0; c < 3; ++c) {
            const int64_t k = 4 * i + c;
            if (bitDepth == bitDepth8)
                out[c] = pixels[k];
            else if (bitDepth == bitDepth16)
                out[c] = uint8_t(reinterpret_cast<const uint16_t*>(pixels)[k] >> 8);
            else
                out[c] = uint8_t(ksvimg::RoundFloatToChannel(reinterpret_cast<const float*>(pixels)[k], 255.0f));
        }
    }
    return 0;
}
