// ASCII particle files: the whole text is read once and walked twice, first
// to count the particle lines and then to fill arrays of exactly that size.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/foundation/KSVVector.h"

namespace {


constexpr int kMaxColumns = 128;
constexpr int kReadPieces = 22;

// Value slots of a particle: x, y, z, r, g, b, a.
constexpr int kSlots = 7;
const double kSlotDefaults[kSlots] = {0, 0, 0, 0, 0, 0, 1};

inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int SlotOf(char c)
{
    switch (c) {
    case 'x': case 'X': return 0;
    case 'y': case 'Y': return 1;
    case 'z': case 'Z': return 2;
    case 'r': case 'R': return 3;
    case 'g': case 'G': return 4;
    case 'b': case 'B': return 5;
    case 'a': case 'A': return 6;
    default: return -1;
    }
}

// Progress reporting shared by the read and both passes: every call gets the
// next value of one counter.
struct Progress
{
    ksv_callback_progress fn;
    void* user;
    int step = 0;
    void Next()
    {
        if (fn) fn(user, static_cast<double>(step++));
    }
};

// Walks the lines of text[0..size): header skipping, field scanning, and the
// progress calls at line feeds whose offset passes the next fraction of the text.
struct Walker
{
    const char* text;
    int64_t size;
    int64_t pos = 0;

    void SkipLines(int64_t n)
    {
        for (; n > 0 && pos < size; --n) {
            const void* lf = std::memchr(text + pos, '\n', static_cast<size_t>(size - pos));
            pos = lf ? static_cast<const char*>(lf) - text + 1 : size;
        }
    }

    // Scans one line for up to `want` fields, storing their values into
    // `slots` through `slotOf` when given. Stops on the line feed (or the end).
    int ScanLine(int want, const int* slotOf, double* slots)
    {
        int fields = 0;
        while (pos < size && text[pos] != '\n') {
            if (IsSpace(text[pos])) {
                ++pos;
                continue;
            }
            const int64_t start = pos;
            while (pos < size && !IsSpace(text[pos])) ++pos;
            if (fields < want) {
                // The text ends with a zero and fields end at white space, so
                // the conversion never reads past this field.
                if (slots && slotOf[fields] >= 0) slots[slotOf[fields]] = std::atof(text + start);
                ++fields;
            }
        }
        return fields;
    }

    // At a line feed: reports progress when its offset reaches a new step, and
    // moves past it.
    void EndLine(int64_t stepBytes, int64_t& lastQuotient, Progress& progress)
    {
        if (pos >= size) return;
        if (progress.fn) {
            const int64_t q = pos / stepBytes;
            if (q > lastQuotient) {
                lastQuotient = q;
                progress.Next();
            }
        }
        ++pos;
    }
};

// Reads the whole file into a zero-terminated buffer charged to `rec`.
int ReadText(const char* path, KSVMemory& rec, Progress& progress, char** textOut, int64_t* sizeOut)
{
    FILE* f = KSVTools::File_fopen(path, "rb");
    if (!f) return ksverr::kCannotFindFile;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {  // a folder opens, but holds no text
        KSVTools::File_fclose(f);
        return ksverr::kCannotFindFile;
    }
    if (KSVTools::File_fseek(f, 0, SEEK_END) != 0) {
        KSVTools::File_fclose(f);
        return ksverr::kUnsupportedFileSize;
    }
    const int64_t size = KSVTools::File_ftell(f);
    KSVTools::File_fclose(f);
    if (size < 0) return ksverr::kCannotFindFile;
    if (size == 0) return ksverr::kUnsupportedFileSize;

    char* text = ksvmem::Alloc<char>(rec, size + 1);
    if (!text) return ksverr::kMemory;
    f = KSVTools::File_fopen(path, "rb");
    if (!f) {
        ksvmem::Free(rec, text);
        return ksverr::kReadError;
    }
    const int64_t piece = size / kReadPieces + 1;
    int64_t got = 0;
    for (int i = 0; i < kReadPieces; ++i) {
        // Asking for one byte more than the size (into the terminator's slot)
        // ends the read on a short piece and shows a file that grew meanwhile,
        // without ever writing past the buffer.
        const int64_t want = piece < size - got + 1 ? piece : size - got + 1;
        const int64_t n = KSVTools::File_fread(text + got, 1, want, f);
        got += n;
        progress.Next();
        if (n < want) break;
    }
    KSVTools::File_fclose(f);
    if (got != size) {
        ksvmem::Free(rec, text);
        return ksverr::kReadError;
    }
    text[size] = 0;
    *textOut = text;
    *sizeOut = size;
    return 0;
}

}  // namespace

int KSVTools::FileReadDataASCIIParticles(const char* path, const char* columns, int skipLines, KSVMemory* memory,
                                         ksv_callback_progress progress, void* progressUser, bool /*unused*/,
                                         int& count, KSVVector3f** positions, KSVColor4f** colors)
{
    if (!path) return ksverr::kNullPointer;
    count = 0;
    if (positions) *positions = nullptr;
    if (colors) *colors = nullptr;
    Progress prog{progress, progressUser};
    if (progress) progress(progressUser, 0.0);

    KSVMemory uncounted;
    uncounted.track = 0;
    KSVMemory& rec = memory ? *memory : uncounted;

    char* text = nullptr;
    KSVVector3f* pos = nullptr;
    KSVColor4f* col = nullptr;
    int rc = 0;
    int64_t found = 0;

    if (!columns) columns = "XYZ";
    const size_t want = strnlen(columns, kMaxColumns + 1);
    int slotOf[kMaxColumns];
    bool namesPos = false, namesCol = false;
    int64_t size = 0;
    if (want == 0 || want > kMaxColumns) {
        rc = ksverr::kIllegalParameter;
    } else {
        for (size_t k = 0; k < want; ++k) {
            slotOf[k] = SlotOf(columns[k]);
            namesPos = namesPos || (slotOf[k] >= 0 && slotOf[k] < 3);
            namesCol = namesCol || slotOf[k] >= 3;
        }
        rc = ReadText(path, rec, prog, &text, &size);
    }
    const int fields = static_cast<int>(want);

    if (rc == 0) {
        Walker w{text, size};
        w.SkipLines(skipLines);
        const int64_t step = size / 20 > 0 ? size / 20 : 1;
        int64_t last = -1;
        while (w.pos < size) {
            found += w.ScanLine(fields, slotOf, nullptr) == fields;
            w.EndLine(step, last, prog);
        }
        if (found > INT_MAX) rc = ksverr::kTooManyPoints;
    }

    const bool wantPos = positions && namesPos;
    const bool wantCol = colors && namesCol;
    if (rc == 0 && found > 0 && (wantPos || wantCol)) {
        if (wantPos && !(pos = ksvmem::Alloc<KSVVector3f>(rec, found))) rc = ksverr::kMemory;
        if (rc == 0 && wantCol && !(col = ksvmem::Alloc<KSVColor4f>(rec, found))) rc = ksverr::kMemory;
    }
    if (rc == 0 && (pos || col)) {
        Walker w{text, size};
        w.SkipLines(skipLines);
        const int64_t step = size / 55 > 0 ? size / 55 : 1;
        int64_t last = -1, n = 0;
        double slots[kSlots];
        std::memcpy(slots, kSlotDefaults, sizeof(slots));
        while (w.pos < size && n < found) {
            if (w.ScanLine(fields, slotOf, slots) == fields) {
                if (pos) pos[n] = KSVVector3f{static_cast<float>(slots[0]), static_cast<float>(slots[1]),
                                              static_cast<float>(slots[2])};
                if (col) col[n] = KSVColor4f{static_cast<float>(slots[3]), static_cast<float>(slots[4]),
                                             static_cast<float>(slots[5]), static_cast<float>(slots[6])};
                ++n;
            }
            w.EndLine(step, last, prog);
        }
    }

    if (progress) progress(progressUser, 100.0);
    ksvmem::Free(rec, text);
    if (rc != 0) {
        ksvmem::Free(rec, pos);
        ksvmem::Free(rec, col);
        return rc;
    }
    count = static_cast<int>(found);
    if (positions) *positions = pos;
    if (colors) *colors = col;
    return 0;
}
