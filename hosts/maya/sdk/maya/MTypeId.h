/*
 * Numeric node type id. The default is 0, and equality compares the numbers.
 */
#pragma once
class MTypeId
{
public:
    MTypeId() : id_(0) {}
    explicit MTypeId(unsigned int id) : id_(id) {}
    unsigned int id() const { return id_; }
    bool operator==(const MTypeId& o) const { return id_ == o.id_; }

private:
    unsigned int id_;
};
