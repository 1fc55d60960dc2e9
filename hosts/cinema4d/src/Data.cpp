// Texts and data containers.
#include <algorithm>
#include <cstring>

#include "c4d_basecontainer.h"
#include "c4d_string.h"

void String::GetCString(char* buffer, Int32 size, Int32) const
{
    // Nothing is written for a null buffer or a size of 0 or less; size 1 writes only the
    // terminator.
    if (!buffer || size <= 0) return;
    // Cuts the text to size - 1 bytes: with size 4, "hello" becomes "hel".
    const size_t n = std::min(s_.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, s_.data(), n);
    buffer[n] = '\0';
}

const BaseContainer::Entry* BaseContainer::Find(Int32 id) const
{
    // Linear search; Slot keeps each ID once, so the first match is the only one.
    for (const auto& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

BaseContainer::Entry& BaseContainer::Slot(Int32 id, Kind kind)
{
    // Every Set counts, even one that stores the same value again.
    ++revision_;
    for (auto& e : entries_) {
        if (e.id == id) {
            // The entry is reset in place, so it keeps its first-set position and drops its old
            // value of any kind: SetInt32(5, 1) followed by SetString(5, "a") makes GetInt32(5, 7)
            // answer 7.
            e = Entry();
            e.id = id;
            e.kind = kind;
            return e;
        }
    }
    entries_.emplace_back();
    entries_.back().id = id;
    entries_.back().kind = kind;
    return entries_.back();
}

void BaseContainer::SetString(Int32 id, const String& value) { Slot(id, kString).text = value; }
void BaseContainer::SetInt32(Int32 id, Int32 value) { Slot(id, kInt32).i = value; }
void BaseContainer::SetFloat(Int32 id, Float value) { Slot(id, kFloat).f = value; }
void BaseContainer::SetBool(Int32 id, Bool value) { Slot(id, kBool).b = value; }

String BaseContainer::GetString(Int32 id, const String& preset) const
{
    const Entry* e = Find(id);
    return (e && e->kind == kString) ? e->text : preset;
}

Int32 BaseContainer::GetInt32(Int32 id, Int32 preset) const
{
    const Entry* e = Find(id);
    return (e && e->kind == kInt32) ? e->i : preset;
}

Float BaseContainer::GetFloat(Int32 id, Float preset) const
{
    const Entry* e = Find(id);
    return (e && e->kind == kFloat) ? e->f : preset;
}

Bool BaseContainer::GetBool(Int32 id, Bool preset) const
{
    const Entry* e = Find(id);
    return (e && e->kind == kBool) ? e->b : preset;
}
