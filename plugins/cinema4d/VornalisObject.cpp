// Creation, parameter defaults and messages of the reader object.
#include "plugins/cinema4d/Vornalis.h"

Vornalis::~Vornalis() = default;

// NewObjClear allocates the instance with its memory zeroed.
NodeData* Vornalis::Create() { return NewObjClear<Vornalis>(); }

Bool Vornalis::Init(GeListNode* node)
{
    // Defaults for every parameter ReadSettings reads, under the same ids.
    BaseContainer* bc = node->GetDataInstance();
    bc->SetString(VORNALIS_FL_PATH, String("C:\\Temp\\Cache\\"));
    bc->SetString(VORNALIS_FL_NAME, String("File.#"));
    // Format 4 maps to ".ksv" in this host's numbering in ExtensionForFormat.
    bc->SetInt32(VORNALIS_FL_FORMAT, 4);
    bc->SetInt32(VORNALIS_FL_INDEXMODE, 0);
    // Value 1.0 in index mode 0 gives frame 1. Strength 0 means no fraction and no sub-frame
    // shift.
    bc->SetFloat(VORNALIS_FL_IDXVALUE, 1.0);
    bc->SetFloat(VORNALIS_FL_IDXFRACTIONSTRENGTH, 0.0);
    bc->SetBool(VORNALIS_FL_LOADNORMALS, false);
    bc->SetBool(VORNALIS_FL_LOADMOTIONS, false);
    bc->SetBool(VORNALIS_FL_LOADUVWS, false);
    bc->SetBool(VORNALIS_FL_LOADCOLORS, false);
    bc->SetBool(VORNALIS_WF_OBJGROUPACTIVE, false);
    bc->SetBool(VORNALIS_WF_OBJGROUPINVERT, false);
    bc->SetString(VORNALIS_WF_OBJGROUPNAMES, String("grp1;grp2;"));
    bc->SetFloat(VORNALIS_DT_SCALEMOTIONS, 1.0);
    bc->SetInt32(VORNALIS_DT_BLURNORMALS, 0);
    bc->SetInt32(VORNALIS_DT_BLURMOTIONS, 0);
    bc->SetInt32(VORNALIS_DT_BLURUVWS, 0);
    bc->SetInt32(VORNALIS_DT_BLURCOLORS, 0);
    bc->SetBool(VORNALIS_FX_FIXDOUBLEEDGES, false);
    bc->SetBool(VORNALIS_FX_FIXNONMANIEDGES, false);
    bc->SetBool(VORNALIS_FX_CLOSEHOLES, false);
    bc->SetBool(VORNALIS_FX_INVERTPOLYGONS, false);
    bc->SetBool(VORNALIS_FX_QUADRANGULATE, false);
    bc->SetBool(VORNALIS_FX_REMOVEINTERIORS, false);
    bc->SetFloat(VORNALIS_FX_PUSH, 0.0);
    bc->SetFloat(VORNALIS_FX_THICKNESS, 0.0);
    bc->SetInt32(VORNALIS_FX_TRIANGULATE, 0);
    bc->SetInt32(VORNALIS_FX_SIMPLESMOOTH, 0);
    // On by default, so output is mirrored into the host's left-handed space unless switched off.
    bc->SetBool(VORNALIS_FX_LEFTHANDED, true);
    bc->SetInt32(VORNALIS_DT_POSTBLURNORMALS, 0);
    bc->SetBool(VORNALIS_DT_POSTDISCONNECTPOLYS, false);
    return true;
}

Bool Vornalis::Message(GeListNode* node, Int32 type, void*)
{
    // Created from the menu: smooth shading without an angle limit.
    if (type == MSG_MENUPREPARE) static_cast<BaseObject*>(node)->SetPhong(true, false, 0.0);
    // Every message is answered with true.
    return true;
}
