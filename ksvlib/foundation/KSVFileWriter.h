#pragma once
// Saving files so that a failed save never costs the file that was there.
//
// KSVSafeFile writes to a temporary file in the target's folder and renames it
// over the target only when every write, the flush, the sync to disk and the
// close succeeded; on any failure (or when dropped without Commit) it removes
// the temporary file and the old file stays byte for byte. The new file keeps
// the permissions (and, where allowed, the owner) of the file it replaces; a
// new target gets the usual 0666 less the umask. A symbolic link is written
// through (the file it names is replaced, the link stays). A target that
// exists but is no regular file (a device, a pipe) is written in place: there
// is nothing to keep and no folder entry to swap.
//
// KSVFileWriter buffers the writes and keeps the first failure: a short write,
// the stream's error flag, a failed flush, sync or close all make Close()
// answer false, so a writer never reports a file as written when the data did
// not reach it (a full disk often shows only at flush or close).
//
// A writer of a whole file:
//     KSVFileWriter w;
//     if (!w.Open(path)) return <cannot create>;   // after every argument check
//     w.Write(...); w.Text(...); w.Print(...);
//     return w.Close() ? 0 : <write failed>;        // an early return discards
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

class KSVSafeFile
{
public:
    KSVSafeFile() = default;
    ~KSVSafeFile() { Discard(); }
    KSVSafeFile(const KSVSafeFile&) = delete;
    KSVSafeFile& operator=(const KSVSafeFile&) = delete;

    // Creates the temporary file for path ("wb"). False when it cannot be
    // created, when path names a folder, or when an existing target may not
    // be written; the target is untouched then.
    bool Open(const char* path);
    // The stream to write to; null when not open.
    FILE* File() const { return m_file; }
    // Flushes, syncs, closes and renames over the target. False when any of
    // it failed: the temporary file is gone and the target as it was.
    bool Commit();
    // Closes and removes the temporary file; the target stays as it was.
    void Discard();

private:
    FILE* m_file = nullptr;
    bool m_inPlace = false;  // the target is a device or pipe: no temporary file
    char m_target[4096] = {};
    char m_temp[4096 + 64] = {};
};

class KSVFileWriter
{
public:
    static constexpr size_t kCapacity = 1 << 16;

    // Closed; Open gives it a file to replace.
    KSVFileWriter() : m_file(nullptr), m_ok(false) {}
    // Writes to a stream the caller opened and this writer now owns (null is
    // allowed and fails every write). No temporary file: for streams that are
    // not a file to replace.
    explicit KSVFileWriter(FILE* file) : m_file(file), m_ok(file != nullptr) {}
    // An open file that was not closed is discarded (an early return is a failure).
    ~KSVFileWriter()
    {
        if (m_safe.File()) Discard();
        else Close();
    }
    KSVFileWriter(const KSVFileWriter&) = delete;
    KSVFileWriter& operator=(const KSVFileWriter&) = delete;

    // Starts the save of path through a KSVSafeFile; false when it cannot be created.
    bool Open(const char* path)
    {
        if (m_file || !m_safe.Open(path)) return false;
        m_file = m_safe.File();
        m_ok = true;
        m_used = 0;
        return true;
    }

    bool Ok() const { return m_ok; }

    // Room for n bytes (n <= kCapacity) at the end of the buffer; pair with Commit.
    char* Reserve(size_t n)
    {
        if (m_used + n > kCapacity) Flush();
        return m_buf + m_used;
    }
    void Commit(size_t n) { m_used += n; }

    void Write(const void* data, size_t n)
    {
        const char* src = static_cast<const char*>(data);
        while (n > 0) {
            if (m_used == kCapacity) Flush();
            size_t take = kCapacity - m_used;
            if (take > n) take = n;
            std::memcpy(m_buf + m_used, src, take);
            m_used += take;
            src += take;
            n -= take;
        }
    }
    template <typename T>
    void Value(const T& v)
    {
        Write(&v, sizeof(T));
    }
    void Text(const char* s) { Write(s, std::strlen(s)); }
    // Bounded formatting of one short item (up to 255 characters; longer fails the file).
    __attribute__((format(printf, 2, 3))) void Print(const char* fmt, ...)
    {
        char* dst = Reserve(256);
        va_list args;
        va_start(args, fmt);
        const int n = std::vsnprintf(dst, 256, fmt, args);
        va_end(args);
        if (n < 0 || n >= 256) m_ok = false;
        else m_used += static_cast<size_t>(n);
    }

    // Writes what is buffered and finishes the file: a file from Open replaces
    // its target only when every byte was written. True when it was; later
    // calls answer the same.
    bool Close()
    {
        if (!m_file) return m_ok;
        Flush();
        if (m_safe.File()) {
            if (!m_ok) {
                m_safe.Discard();
            } else if (!m_safe.Commit()) {
                m_ok = false;
            }
        } else {
            if (std::fflush(m_file) != 0 || std::ferror(m_file)) m_ok = false;
            if (std::fclose(m_file) != 0) m_ok = false;
        }
        m_file = nullptr;
        return m_ok;
    }
    // Drops the file: the target of Open stays as it was.
    void Discard()
    {
        m_ok = false;
        m_used = 0;
        if (m_safe.File()) m_safe.Discard();
        else if (m_file) std::fclose(m_file);
        m_file = nullptr;
    }

private:
    void Flush()
    {
        if (m_used == 0) return;
        if (m_ok && std::fwrite(m_buf, 1, m_used, m_file) != m_used) m_ok = false;
        m_used = 0;
    }

    KSVSafeFile m_safe;
    FILE* m_file;
    bool m_ok;
    size_t m_used = 0;
    char m_buf[kCapacity];
};
