#include "ksvlib/particles/KSVParticles_FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace ksvpart {

FILE* SafeSave::Create(const char* target)
{
    Abandon();
    if (!target || !*target) return nullptr;
    m_target = target;
    // A fresh name beside the target; created exclusively, so a name that is
    // taken is never written through. Mode 0666 lets the umask decide for a new
    // file; an existing target's mode is copied onto the temporary file.
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = m_target + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return nullptr;
    }
    if (fd < 0) return nullptr;
    m_temp = temp;
    struct stat st;
    if (stat(target, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 07777);
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        Abandon();
    }
    return f;
}

bool SafeSave::Commit()
{
    if (m_temp.empty()) return false;
    if (std::rename(m_temp.c_str(), m_target.c_str()) != 0) {
        Abandon();
        return false;
    }
    m_temp.clear();
    return true;
}

void SafeSave::Abandon()
{
    if (!m_temp.empty()) std::remove(m_temp.c_str());
    m_temp.clear();
}

bool CloseChecked(FILE* file)
{
    if (!file) return false;
    bool ok = std::fflush(file) == 0 && !std::ferror(file);
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

FILE* OpenForReading(const char* path, int64_t* size)
{
    if (!path) return nullptr;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // Back to blocking reads: the descriptor is a regular file.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    if (size) *size = static_cast<int64_t>(st.st_size);
    return f;
}

}  // namespace ksvpart
