#pragma once
// Stand-in of the host's data container: values by parameter ID. A Get of a
// missing ID, or of an ID that holds another kind of value, answers the
// default argument.
#include <vector>

#include "c4d_string.h"
#include "c4d_types.h"

class BaseContainer
{
public:
    enum Kind
    {
        kNone,
        kString,
        kInt32,
        kFloat,
        kBool
    };

    void SetString(Int32 id, const String& value);
    void SetInt32(Int32 id, Int32 value);
    void SetFloat(Int32 id, Float value);
    void SetBool(Int32 id, Bool value);

    String GetString(Int32 id, const String& preset = String()) const;
    Int32 GetInt32(Int32 id, Int32 preset = 0) const;
    Float GetFloat(Int32 id, Float preset = 0.0) const;
    Bool GetBool(Int32 id, Bool preset = false) const;

    // Host side: what is stored, in the order the IDs were first set.
    struct Entry
    {
        Int32 id = 0;
        Kind kind = kNone;
        String text;
        Int32 i = 0;
        Float f = 0.0;
        Bool b = false;
    };
    const std::vector<Entry>& Entries() const { return entries_; }
    const Entry* Find(Int32 id) const;
    // Counts every Set: the host compares it to tell a changed object.
    Int64 Revision() const { return revision_; }

private:
    Entry& Slot(Int32 id, Kind kind);

    std::vector<Entry> entries_;
    Int64 revision_ = 0;
};
