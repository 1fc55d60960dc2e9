/*
 * Keeps a command's arguments as an ordered list of MString; length always reports success, and
 * addArg appends after any arguments given at construction.
 */
#pragma once
#include <vector>

#include <maya/MStatus.h>
#include <maya/MString.h>

class MArgList
{
public:
    MArgList() = default;
    MArgList(std::vector<MString> args) : args_(std::move(args)) {}
    unsigned int length(MStatus* status = nullptr) const
    {
        if (status) *status = MStatus::kSuccess;
        return static_cast<unsigned int>(args_.size());
    }
    MString asString(unsigned int index, MStatus* status = nullptr) const;
    void addArg(const MString& a) { args_.push_back(a); }

private:
    std::vector<MString> args_;
};
