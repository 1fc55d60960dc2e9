#pragma once
// A real folder whose path, with its closing '/', is exactly `length`
// characters, for settings that sit right at a field's limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hosttest {

// Builds base and the folders under it; "" when it cannot.
inline std::string MakeFolderOfLength(const std::string& base, size_t length)
{
    mkdir(base.c_str(), 0775);
    std::string path = base;
    if (path.empty() || path.back() != '/') path += '/';
    while (path.size() < length) {
        // Components of at most 200 characters, each closed by '/'.
        size_t take = length - path.size();
        if (take > 201) take = take - 201 >= 2 ? 201 : take - 2;
        path += std::string(take - 1, 'd') + '/';
        if (mkdir(path.c_str(), 0775) != 0 && access(path.c_str(), F_OK) != 0) return "";
    }
    return path.size() == length ? path : "";
}

// The folders MakeFolderOfLength made, removed with what is in them.
inline void RemoveFolderTree(const std::string& base)
{
    if (!base.empty()) (void)!std::system(("rm -rf '" + base + "'").c_str());
}

}  // namespace hosttest
