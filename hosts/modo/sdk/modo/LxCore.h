#pragma once
// Core of the host's plug-in interface: 32-bit result codes, the reference
// counted host object every interface hangs off, and the small value types
// passed between host and plug-in.
#include <cstdint>

typedef int LxResult;

// Result codes. Codes with the high bit set are failures (negative as int).
#define LXe_OK static_cast<LxResult>(0)
#define LXe_FALSE static_cast<LxResult>(1)
#define LXe_FAILED static_cast<LxResult>(0x80000000u)
#define LXe_NOTIMPL static_cast<LxResult>(0x80000001u)
#define LXe_NOTAVAILABLE static_cast<LxResult>(0x80000004u)
#define LXe_OUTOFBOUNDS static_cast<LxResult>(0x80000015u)
#define LXe_NOTFOUND static_cast<LxResult>(0x80000017u)
#define LXe_SHORTBUFFER static_cast<LxResult>(0x8000001eu)
#define LXe_CHANNEL_DISABLED static_cast<LxResult>(0x84800004u)

#define LXx_OK(r) ((r) >= 0)
#define LXx_FAIL(r) ((r) < 0)

typedef unsigned int LXtID4;  // four characters, the first in the highest byte
typedef unsigned int LXtItemType;
typedef double LXtVector[3];
typedef double LXtMatrix[3][3];
typedef float LXtTableauBox[6];  // min x, y, z, max x, y, z

// Box answered by surfaces and bins.
struct LXtBBox
{
    LXtVector min, max, extent, center;
};

// One entry of a channel hint table; a table ends with {-1, nullptr}.
struct LXtTextValueHint
{
    int value;
    const char* text;
};

// One server tag; a table ends with {nullptr, nullptr}.
struct LXtTagInfoDesc
{
    const char* name;
    const char* value;
};

constexpr LXtID4 LxID4(char a, char b, char c, char d)
{
    return (static_cast<LXtID4>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<LXtID4>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<LXtID4>(static_cast<unsigned char>(c)) << 8) | static_cast<LXtID4>(static_cast<unsigned char>(d));
}

// A host object: reference counted, offering interfaces by id. Each object is
// created with one reference, held by whoever created it.
class ILxUnknown
{
public:
    virtual ~ILxUnknown() = default;
    // The interface with this id, or null when the object does not offer it.
    virtual void* QueryInterface(const char* guid) = 0;
    void AddRef() { ++refs_; }
    void Release()
    {
        if (--refs_ == 0) delete this;
    }
    int RefCount() const { return refs_; }

protected:
    ILxUnknown() = default;
    ILxUnknown(const ILxUnknown&) = delete;
    ILxUnknown& operator=(const ILxUnknown&) = delete;

private:
    int refs_ = 1;
};
typedef ILxUnknown* ILxUnknownID;

// Interface ids.
#define LXu_PACKAGE "Package"
#define LXu_STATICDESC "StaticDesc"
#define LXu_CHANNELUI "ChannelUI"
#define LXu_PACKAGEINSTANCE "PackageInstance"
#define LXu_TABLEAUSOURCE "TableauSource"
#define LXu_VIEWITEM3D "ViewItem3D"
#define LXu_SURFACEITEM "SurfaceItem"
#define LXu_SURFACE "Surface"
#define LXu_SURFACEBIN "SurfaceBin"
#define LXu_STRINGTAG "StringTag"
#define LXu_TABLEAUSURFACE "TableauSurface"
#define LXu_TABLEAUINSTANCE "TableauInstance"
#define LXu_ITEM "Item"
#define LXu_LOCATOR "Locator"
#define LXu_CHANNELREAD "ChannelRead"
#define LXu_ADDCHANNEL "AddChannel"
#define LXu_VALUE "Value"
#define LXu_MESSAGE "Message"
#define LXu_EVALUATION "Evaluation"
#define LXu_ATTRIBUTES "Attributes"
#define LXu_TABLEAU "Tableau"
#define LXu_TABLEAUSHADER "TableauShader"
#define LXu_TABLEAUVERTEX "TableauVertex"
#define LXu_TRIANGLESOUP "TriangleSoup"
#define LXu_STROKEDRAW "StrokeDraw"
#define LXu_FILESERVICE "FileService"
#define LXu_SELECTIONSERVICE "SelectionService"
#define LXu_VALUESERVICE "ValueService"
#define LXu_SCENESERVICE "SceneService"
#define LXu_MESSAGESERVICE "MessageService"
#define LXu_COMMANDSERVICE "CommandService"

// Evaluation channel access.
#define LXfECHAN_READ 1u

// Triangle-soup segment type and connect kind.
#define LXiTBLX_SEG_TRIANGLE 3u
#define LXiTBLX_CONNECT_QUAD 0u

// Stroke kinds.
#define LXiSTROKE_POINTS 1
#define LXiSTROKE_LINES 2
#define LXiSTROKE_TEXT 12

// Vertex feature types.
#define LXiTBLX_BASEFEATURE LxID4(' ', 'v', 'r', 't')
#define LXiTBLX_TVERTEX LxID4('T', 'X', 'U', 'V')
#define LXiTBLX_DPDU LxID4('d', 'p', 'd', 'u')
#define LXiTBLX_RGBA LxID4('R', 'G', 'B', 'A')
#define LXiTBLX_RGB LxID4('R', 'G', 'B', ' ')
