#include "ksvlib/foundation/KSVFileWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// Temporary names differ per process and per save, so parallel saves into one
// folder never meet.
std::atomic<unsigned> g_saveCounter{0};

bool Copy(char* dst, size_t capacity, const char* src)
{
    const size_t n = std::strlen(src);
    if (n >= capacity) return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

}  // namespace

bool KSVSafeFile::Open(const char* path)
{
    Discard();
    if (!path || !path[0]) return false;

    // Write through a symbolic link: the file it names is replaced, the link stays.
    struct stat st;
    bool exists = lstat(path, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path, resolved)) {
            if (!Copy(m_target, sizeof m_target, resolved)) return false;
            exists = stat(m_target, &st) == 0;
        } else {
            // A dangling link: writing creates the file it names, nothing to keep.
            m_inPlace = true;
            m_file = std::fopen(path, "wb");
            return m_file != nullptr;
        }
    } else if (!Copy(m_target, sizeof m_target, path)) {
        return false;
    }

    if (exists) {
        if (S_ISDIR(st.st_mode)) return false;
        if (!S_ISREG(st.st_mode)) {
            m_inPlace = true;
            m_file = std::fopen(m_target, "wb");
            return m_file != nullptr;
        }
        // A file that could not be opened for writing is not replaced either.
        if (access(m_target, W_OK) != 0) return false;
    }

    // The temporary file sits beside the target (a rename never crosses file
    // systems) and is hidden, with a name no reader takes for a frame.
    const char* slash = std::strrchr(m_target, '/');
    const size_t dirLen = slash ? static_cast<size_t>(slash - m_target) + 1 : 0;
    const char* base = m_target + dirLen;
    // Long names are cut so the temporary name fits the file-name limit.
    const int baseLen = static_cast<int>(std::strlen(base) > 200 ? 200 : std::strlen(base));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned tag = g_saveCounter.fetch_add(1, std::memory_order_relaxed);
        const int n = std::snprintf(m_temp, sizeof m_temp, "%.*s.%.*s.%ld-%u.tmp", static_cast<int>(dirLen), m_target,
                                    baseLen, base, static_cast<long>(getpid()), tag);
        if (n < 0 || n >= static_cast<int>(sizeof m_temp)) return false;
        const int fd = open(m_temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            m_temp[0] = 0;
            return false;
        }
        if (exists) {
            // Owner first: a change of owner clears the set-id bits the mode restores.
            if (st.st_uid != geteuid() || st.st_gid != getegid()) {
                if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                    // Not allowed here: the file stays ours, which is what a plain rewrite could not keep either.
                }
            }
            if (fchmod(fd, st.st_mode & 07777) != 0) {
                close(fd);
                unlink(m_temp);
                m_temp[0] = 0;
                return false;
            }
        }
        m_file = fdopen(fd, "wb");
        if (!m_file) {
            close(fd);
            unlink(m_temp);
            m_temp[0] = 0;
            return false;
        }
        return true;
    }
    m_temp[0] = 0;
    return false;
}

bool KSVSafeFile::Commit()
{
    if (!m_file) return false;
    bool ok = std::fflush(m_file) == 0 && !std::ferror(m_file);
    // Data must be on disk before the name moves, or a crash could leave an
    // empty file where the good one was.
    if (ok && !m_inPlace && fsync(fileno(m_file)) != 0) ok = false;
    if (std::fclose(m_file) != 0) ok = false;
    m_file = nullptr;
    if (m_inPlace) {
        m_inPlace = false;
        return ok;
    }
    if (ok && std::rename(m_temp, m_target) != 0) ok = false;
    if (!ok) unlink(m_temp);
    m_temp[0] = 0;
    return ok;
}

void KSVSafeFile::Discard()
{
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    if (!m_inPlace && m_temp[0]) unlink(m_temp);
    m_temp[0] = 0;
    m_inPlace = false;
}
