/*
 * A plug pairs a node handle with an attribute handle. Comparing a plug against a bare MObject
 * checks only the attribute, which lets compute test plug == someAttribute.
 */
#pragma once
#include <maya/MObject.h>

class MPlug
{
public:
    MPlug() = default;
    MPlug(const MObject& node, const MObject& attribute) : node_(node), attr_(attribute) {}
    MObject attribute() const { return attr_; }
    MObject node() const { return node_; }
    bool operator==(const MObject& attr) const { return attr_ == attr; }
    bool operator!=(const MObject& attr) const { return attr_ != attr; }
    bool operator==(const MPlug& o) const { return attr_ == o.attr_ && node_ == o.node_; }

private:
    MObject node_;
    MObject attr_;
};
