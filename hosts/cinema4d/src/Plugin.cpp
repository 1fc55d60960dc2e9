// Host memory, console, registration, resources and icons.
#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "c4d_plugin.h"
#include "c4d_standin_host.h"

using c4dstandin::TheHost;

// Sizes of zero or less give null rather than a minimal block, and so does every request while
// failMemAlloc is set. calloc returns zeroed memory.
void* MemAllocClear(Int64 size)
{
    if (size <= 0 || TheHost().failMemAlloc) return nullptr;
    return std::calloc(1, static_cast<size_t>(size));
}

void MemFree(void* block) { std::free(block); }

// Every line is kept in console; it is printed, with a newline added, only while echo is on.
void GePrint(const String& text)
{
    auto& host = TheHost();
    host.console.push_back(text.str());
    if (host.echo) std::printf("%s\n", text.str().c_str());
}

// Fails when failRegister is set, alloc is null or the ID is taken. The icon itself is not kept;
// only whether one was given and its width and height are.
Bool RegisterObjectPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc,
                          const String& descriptionName, BaseBitmap* icon, Int32 diskLevel)
{
    auto& host = TheHost();
    // One type per ID: a second registration of an ID is refused.
    if (host.failRegister || !alloc || c4dstandin::FindObjectPlugin(id)) return false;
    c4dstandin::ObjectPlugin p;
    p.id = id;
    p.name = name.str();
    p.info = info;
    p.alloc = alloc;
    p.description = descriptionName.str();
    p.hasIcon = icon != nullptr;
    p.iconWidth = icon ? icon->GetBw() : 0;
    p.iconHeight = icon ? icon->GetBh() : 0;
    p.diskLevel = diskLevel;
    host.objectPlugins.push_back(p);
    return true;
}

namespace {

// Whole small file; false when missing or larger than `limit`.
bool ReadSmallFile(const std::string& path, std::string& out, long limit)
{
    // Binary mode makes the size from ftell match the bytes fread returns.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    // The limit is checked before anything is read. An empty file reads as an empty string and
    // succeeds.
    ok = ok && size >= 0 && size <= limit && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize(static_cast<size_t>(size));
        ok = std::fread(&out[0], 1, out.size(), f) == out.size();
    }
    std::fclose(f);
    return ok;
}

// Identifiers, numbers and single punctuation characters; comments skipped.
std::vector<std::string> Tokens(const std::string& text)
{
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isspace(c)) {
            ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '"') {
            // A quoted string stays one token, quotes included. An unclosed quote runs to the end
            // of the text and ends the loop.
            size_t j = i + 1;
            while (j < n && text[j] != '"') ++j;
            out.push_back(text.substr(i, j + 1 - i));
            i = j + 1;
        } else if (std::isalnum(c) || c == '_') {
            // Runs of letters, digits and underscores form one token, so "1.5" gives "1", "." and
            // "5".
            size_t j = i;
            while (j < n && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
            out.push_back(text.substr(i, j - i));
            i = j;
        } else {
            // Any other character, such as "=" or ";", becomes a token of its own.
            out.emplace_back(1, static_cast<char>(c));
            ++i;
        }
    }
    return out;
}

// A description: "<name>.h" gives the IDs ("SYMBOL = number"), "<name>.res"
// the parameters ("KIND SYMBOL"). Every declared symbol must have an ID.
bool LoadDescription(const std::string& folder, const std::string& name, c4dstandin::Description& d)
{
    // Both files must exist and be at most 1 << 20 bytes.
    std::string header, res;
    if (!ReadSmallFile(folder + "/" + name + ".h", header, 1 << 20) ||
        !ReadSmallFile(folder + "/" + name + ".res", res, 1 << 20))
        return false;
    std::map<std::string, Int32> ids;
    const auto ht = Tokens(header);
    // The pattern is a token, "=", then a token starting with a digit: "ID_SIZE = 1000" gives
    // ids["ID_SIZE"] = 1000. A later match overrides an earlier one. "= -5" is skipped, because
    // "-" is a token of its own.
    for (size_t i = 0; i + 2 < ht.size(); ++i) {
        if (ht[i + 1] == "=" && std::isdigit(static_cast<unsigned char>(ht[i + 2][0])))
            ids[ht[i]] = static_cast<Int32>(std::strtol(ht[i + 2].c_str(), nullptr, 10));
    }
    // FILENAME parameters are stored as strings.
    static const std::map<std::string, BaseContainer::Kind> kinds = {
        {"STRING", BaseContainer::kString}, {"FILENAME", BaseContainer::kString}, {"LONG", BaseContainer::kInt32},
        {"REAL", BaseContainer::kFloat},    {"BOOL", BaseContainer::kBool},
    };
    const auto rt = Tokens(res);
    // Each kind keyword must be followed by a symbol the header gave an ID, or the whole
    // description fails. With the header above, "LONG ID_SIZE" adds (1000, kInt32).
    for (size_t i = 0; i + 1 < rt.size(); ++i) {
        const auto k = kinds.find(rt[i]);
        if (k == kinds.end()) continue;
        const auto id = ids.find(rt[i + 1]);
        if (id == ids.end()) return false;
        d.parameters.emplace_back(id->second, k->second);
    }
    d.name = name;
    d.folder = folder;
    return true;
}

}  // namespace

// Scans "res/description" under the directory CallMain last set. One unreadable description makes
// the result false, but the others still load. loaded_ records only full success.
Bool GeResource::Init()
{
    auto& host = TheHost();
    const std::string folder = host.pluginDirectory + "/res/description";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    bool ok = true;
    while (const dirent* e = readdir(dir)) {
        const std::string file = e->d_name;
        // Names of four characters or fewer are skipped, so a file named just ".res" is ignored.
        if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".res") != 0) continue;
        c4dstandin::Description d;
        if (LoadDescription(folder, file.substr(0, file.size() - 4), d)) host.descriptions.push_back(d);
        else ok = false;
    }
    closedir(dir);
    loaded_ = ok;
    return ok;
}

void GeResource::Free()
{
    // Removes the descriptions whose folder matches the current plug-in directory, so this only
    // finds them while that directory is still the one used by Init. Erasing from the back keeps
    // the remaining indices valid.
    if (!loaded_) return;
    auto& list = TheHost().descriptions;
    const std::string folder = TheHost().pluginDirectory + "/res/description";
    for (size_t i = list.size(); i-- > 0;)
        if (list[i].folder == folder) list.erase(list.begin() + static_cast<long>(i));
    loaded_ = false;
}

namespace {

// Width and height from a TIFF's first directory; false for anything else.
bool TiffSize(const std::string& b, Int32& width, Int32& height)
{
    // Eight bytes hold the byte-order mark, the fixed 42 and the offset of the first directory.
    if (b.size() < 8) return false;
    const bool le = b[0] == 'I' && b[1] == 'I';
    if (!le && !(b[0] == 'M' && b[1] == 'M')) return false;
    // Reads two bytes in the file's order: after "II" the bytes 2A 00 give 42; after "MM" it takes
    // 00 2A.
    auto u16 = [&](size_t at) -> uint32_t {
        const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
        return le ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
    };
    auto u32 = [&](size_t at) -> uint32_t {
        return le ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
    };
    if (u16(2) != 42) return false;
    const uint64_t ifd = u32(4);
    // These bounds are computed in 64 bits, so a large offset plus count cannot wrap. Each entry
    // is 12 bytes and follows a 2-byte count.
    if (ifd + 2 > b.size()) return false;
    const uint64_t count = u16(ifd);
    if (ifd + 2 + count * 12 > b.size()) return false;
    width = height = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const size_t e = static_cast<size_t>(ifd + 2 + k * 12);
        const uint32_t tag = u16(e), type = u16(e + 2);
        // Type 3 entries hold a 16-bit value and type 4 a 32-bit one, both 8 bytes into the entry.
        // Other types count as 0.
        const uint32_t value = (type == 3) ? u16(e + 8) : (type == 4) ? u32(e + 8) : 0;
        if (value > 0x7FFFFFFF) return false;
        if (tag == 256) width = static_cast<Int32>(value);
        if (tag == 257) height = static_cast<Int32>(value);
    }
    // Both the width and the height entry must be present and non-zero.
    return width > 0 && height > 0;
}

}  // namespace

// The icon path is relative to the plug-in's "res" folder, and the file may be up to 16 << 20
// bytes. If reading or parsing fails, no bitmap is made.
AutoBitmap::AutoBitmap(const String& fileName, Float pixelRatio) : ratio_(pixelRatio)
{
    std::string bytes;
    Int32 w = 0, h = 0;
    if (ReadSmallFile(TheHost().pluginDirectory + "/res/" + fileName.str(), bytes, 16 << 20) && TiffSize(bytes, w, h))
        bmp_ = new BaseBitmap(w, h);
}

AutoBitmap::~AutoBitmap() { delete bmp_; }
