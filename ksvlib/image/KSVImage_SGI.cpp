// SGI image files: a 512-byte big-endian header, then the red, green, blue and
// alpha planes uncompressed, each plane's first row being the picture's bottom.
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/image/KSVImage.h"
#include "ksvlib/image/KSVImage_Internal.h"

namespace {

// Checked as the first header field on load and written at offset 0 on save. The fields SGI_Load
// reads add up to kHeaderBytes: 2+1+1+2+2+2+2+4+4+84+4+404 = 512.
constexpr unsigned short kMagic = 474;
constexpr int kHeaderBytes = 512;
constexpr int kNameBytes = 80;

// Reads n bytes most significant first into an unsigned value.
template <typename T>
bool ReadBigEndian(FILE* file, T* value, int n)
{
    T v = 0;
    for (int i = 0; i < n; ++i) {
        unsigned char b;
        if (KSVTools::File_fread(&b, 1, 1, file) != 1) return false;
        v = T(v << 8 | b);
    }
    *value = v;
    return true;
}

template <typename T>
bool WriteBigEndian(FILE* file, T value, int n)
{
    // Emits the highest byte first. For example, 0x1234 with n = 2 writes 0x12 and then 0x34.
    for (int i = n - 1; i >= 0; --i) {
        const unsigned char b = static_cast<unsigned char>(value >> (8 * i));
        if (KSVTools::File_fwrite(&b, 1, 1, file) != 1) return false;
    }
    return true;
}

}  // namespace

bool KSVImage::SGI_ReadByte(FILE* file, unsigned char* value) { return ReadBigEndian(file, value, 1); }
bool KSVImage::SGI_ReadShort(FILE* file, unsigned short* value) { return ReadBigEndian(file, value, 2); }
bool KSVImage::SGI_ReadLong(FILE* file, unsigned int* value) { return ReadBigEndian(file, value, 4); }
bool KSVImage::SGI_WriteByte(FILE* file, unsigned char value) { return WriteBigEndian(file, value, 1); }
bool KSVImage::SGI_WriteShort(FILE* file, unsigned short value) { return WriteBigEndian(file, value, 2); }
bool KSVImage::SGI_WriteLong(FILE* file, unsigned int value) { return WriteBigEndian(file, value, 4); }

// Returns 0 or an error code. The out-parameters are set only after the whole header has been
// accepted. With loadPixels zero, the pixel data is neither checked nor read.
int KSVImage::SGI_Load(const char* path, unsigned char loadPixels, int* outWidth, int* outHeight,
                       m_enum_bitDepths* outDepth)
{
    ksvimg::InFile in(path);
    FILE* f = in.File();
    if (!f) return ksverr::kCannotFindFile;

    // Field by field in file order, each check as its field arrives.
    unsigned short magic, dimension, xsize, ysize, zsize;
    unsigned char storage, bpc;
    unsigned int minValue, maxValue, colourMap;
    // One scratch buffer serves both skips (84 and 404 bytes), so it must be at least 404 bytes.
    unsigned char skip[404];
    if (!SGI_ReadShort(f, &magic)) return ksverr::kReadError;
    if (magic != kMagic) return ksverr::kUnknownFileFormat;
    if (!SGI_ReadByte(f, &storage)) return ksverr::kReadError;
    if (storage != 0) return ksverr::kUnsupportedFileFormat;
    if (!SGI_ReadByte(f, &bpc)) return ksverr::kReadError;
    if (bpc != 1 && bpc != 2) return ksverr::kUnsupportedBitDepth;
    if (!SGI_ReadShort(f, &dimension)) return ksverr::kReadError;
    if (dimension != 3) return ksverr::kUnsupportedFileFormat;
    if (!SGI_ReadShort(f, &xsize) || !SGI_ReadShort(f, &ysize) || !SGI_ReadShort(f, &zsize))
        return ksverr::kReadError;
    if (zsize != 4) return ksverr::kUnsupportedFileFormat;
    if (!SGI_ReadLong(f, &minValue)) return ksverr::kReadError;
    if (minValue != 0) return ksverr::kUnsupportedFileFormat;
    if (!SGI_ReadLong(f, &maxValue)) return ksverr::kReadError;
    if (maxValue != (bpc == 1 ? 255u : 65535u)) return ksverr::kUnsupportedFileFormat;
    // Skips the 4 bytes after the maximum, then the 80-byte name field.
    if (!in.Read(skip, 4 + kNameBytes)) return ksverr::kReadError;
    if (!SGI_ReadLong(f, &colourMap)) return ksverr::kReadError;
    if (colourMap != 0) return ksverr::kUnsupportedFileFormat;
    if (!in.Read(skip, 404)) return ksverr::kReadError;

    if (outWidth) *outWidth = xsize;
    if (outHeight) *outHeight = ysize;
    // The cast keeps bpc's number. Like the row sizes below, it takes the depth as bytes per
    // channel.
    if (outDepth) *outDepth = static_cast<m_enum_bitDepths>(bpc);
    if (!loadPixels) return 0;

    // The planes must all be there before anything is allocated.
    const int64_t rowBytes = int64_t(xsize) * bpc;
    // The product is 64-bit: 65535 * 2 * 65535 * 4 would overflow int. A 100x50 image at two bytes
    // per channel needs 200 * 50 * 4 = 40000 bytes left.
    if (rowBytes * ysize * 4 > in.Left()) return ksverr::kReadError;
    const int rc = ksvimg::SetForLoad(*this, xsize, ysize, static_cast<m_enum_bitDepths>(bpc), path, 0);
    if (rc != 0) return rc;
    unsigned char* row = ksvmem::Alloc<unsigned char>(memory, rowBytes);
    if (!row) return ksverr::kMemory;
    int result = 0;
    // Channels run 0..3 in file order. A failed read breaks the row loop, and the result test
    // stops the channel loop.
    for (int c = 0; c < 4 && result == 0; ++c) {
        for (int j = 0; j < ysize; ++j) {
            if (!in.Read(row, rowBytes)) {
                result = ksverr::kReadError;
                break;
            }
            // File row j lands in image row height-1-j, at channel c of interleaved four-channel
            // pixels. For height 3, width 10, j 0 and c 1: 4*2*10 + 1 = 81. Pixels are then 4
            // elements apart.
            const int64_t first = 4 * int64_t(height - 1 - j) * width + c;
            if (bpc == 1) {
                unsigned char* d = pixels + first;
                for (int i = 0; i < xsize; ++i) d[4 * i] = row[i];
            } else {
                // Indexes in 16-bit elements; each sample is assembled from two big-endian bytes.
                uint16_t* d = reinterpret_cast<uint16_t*>(pixels) + first;
                for (int i = 0; i < xsize; ++i) d[4 * i] = ksvimg::BigEndian16(row + 2 * i);
            }
        }
    }
    // The row buffer is freed on error as well as on success.
    ksvmem::Free(memory, row);
    return result;
}

// Writes at 8 or 16 bits per channel, chosen by sixteenBit. src points at pixels in that depth, as
// AtDepth returns them; tmp lives until the function ends, so whatever it holds stays valid
// through the writes.
int KSVImage::SGI_Save(const char* path, unsigned char sixteenBit, const char* imageName)
{
    // The header holds 16-bit sizes: a larger image cannot be stored.
    if (!pixels || width > 65535 || height > 65535) return ksverr::kImageNotSavable;
    char nameField[kNameBytes];
    ksvimg::FillNameField(nameField, kNameBytes, imageName);
    const m_enum_bitDepths depth = sixteenBit ? bitDepth16 : bitDepth8;
    KSVImage tmp;
    KSVImage* src = ksvimg::AtDepth(*this, tmp, depth);
    if (!src) return ksverr::kSgiSavePrepare;

    KSVSafeFile out;
    if (!out.Open(path)) return ksverr::kSgiSaveOpen;
    FILE* f = out.File();
    // Zero-filled, so every field not set below (storage, minimum, the bytes at 20, the colour map
    // at 104) is 0. SGI_Load requires exactly 0 in each.
    unsigned char header[kHeaderBytes] = {};
    ksvimg::PutBigEndian16(header + 0, kMagic);
    header[2] = 0;
    header[3] = static_cast<unsigned char>(depth);
    ksvimg::PutBigEndian16(header + 4, 3);
    // Both sizes fit 16 bits because of the check at the top.
    ksvimg::PutBigEndian16(header + 6, uint32_t(width));
    ksvimg::PutBigEndian16(header + 8, uint32_t(height));
    ksvimg::PutBigEndian16(header + 10, 4);
    // Must match the maximum SGI_Load demands for the depth.
    ksvimg::PutBigEndian32(header + 16, depth == bitDepth16 ? 65535u : 255u);
    std::memcpy(header + 24, nameField, kNameBytes);
    if (KSVTools::File_fwrite(header, 1, kHeaderBytes, f) != kHeaderBytes) return ksverr::kSgiSaveWrite;

    // The depth value doubles as bytes per channel, as in SGI_Load.
    const int64_t rowBytes = int64_t(width) * depth;
    unsigned char* row = ksvmem::Alloc<unsigned char>(memory, rowBytes);
    if (!row) return ksverr::kSgiSaveMemory;
    int result = 0;
    for (int c = 0; c < 4 && result == 0; ++c) {
        // The file's first row is the picture's bottom row.
        for (int j = 0; j < height; ++j) {
            // Same mapping as in SGI_Load, so saving and loading keep the picture upright.
            const int64_t first = 4 * int64_t(height - 1 - j) * width + c;
            if (depth == bitDepth8) {
                const unsigned char* s = src->pixels + first;
                for (int i = 0; i < width; ++i) row[i] = s[4 * i];
            } else {
                const uint16_t* s = reinterpret_cast<const uint16_t*>(src->pixels) + first;
                for (int i = 0; i < width; ++i) ksvimg::PutBigEndian16(row + 2 * i, s[4 * i]);
            }
            // The early returns above, like this error, leave without calling Commit.
            if (KSVTools::File_fwrite(row, 1, rowBytes, f) != rowBytes) {
                result = ksverr::kSgiSaveWrite;
                break;
            }
        }
    }
    ksvmem::Free(memory, row);
    if (result != 0) return result;  // the temporary file is dropped, the old file stays
    return out.Commit() ? 0 : ksverr::kSgiSaveWrite;
}
