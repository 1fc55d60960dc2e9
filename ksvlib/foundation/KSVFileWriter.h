#pragma once
// Buffered output for the file writers. It keeps the first failure: a short
// write, the stream's error flag, a failed flush or a failed close all make
// Close() answer false, so a writer can never report a file as written when
// the data did not reach it (a full disk often shows only at flush or close).
#include <cstdint>
#include <cstdio>
#include <cstring>

class KSVFileWriter
{
public:
    static constexpr size_t kCapacity = 1 << 16;

    // Takes ownership of file (null is allowed and fails every write).
    explicit KSVFileWriter(FILE* file) : m_file(file), m_ok(file != nullptr) {}
    ~KSVFileWriter() { Close(); }
    KSVFileWriter(const KSVFileWriter&) = delete;
    KSVFileWriter& operator=(const KSVFileWriter&) = delete;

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
    void Text(const char* s) { Write(s, std::strlen(s)); }

    // Writes what is buffered, flushes, checks the stream and closes it.
    // True when every byte was written; later calls answer the same.
    bool Close()
    {
        if (!m_file) return m_ok;
        Flush();
        if (std::fflush(m_file) != 0 || std::ferror(m_file)) m_ok = false;
        if (std::fclose(m_file) != 0) m_ok = false;
        m_file = nullptr;
        return m_ok;
    }

private:
    void Flush()
    {
        if (m_used == 0) return;
        if (m_ok && std::fwrite(m_buf, 1, m_used, m_file) != m_used) m_ok = false;
        m_used = 0;
    }

    FILE* m_file;
    bool m_ok;
    size_t m_used = 0;
    char m_buf[kCapacity];
};
