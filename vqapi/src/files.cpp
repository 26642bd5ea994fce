/*
 * Reads and writes whole binary files through POSIX descriptors, reports the directory of the
 * running executable, and keeps one append-mode text file open for the library.
 * VQ_File_CreateTxtFile opens that file in g_text and, for a dated file, stamps g_textDate.
 * VQ_JudgeNewFile compares a given time with that stamp by local calendar day and opens a new
 * dated file when the day has changed. The Fd guard and the ReadAll/WriteAll loops carry the
 * binary transfers, and only those two transfers require VQ_DLLInit to have run.
 */
#include "vqapi/vqapi.h"

#include "library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>

namespace {

// The library's one text file and the moment its dated file was made.
std::ofstream g_text;
std::chrono::system_clock::time_point g_textDate{};

// Holds the text handed out by VQ_File_GetCurPath; the returned pointer stays usable until the
// next call rewrites it.
std::wstring g_curPath;

struct CalendarDay {
    int year;
    int month;
    int day;
    bool operator==(const CalendarDay&) const = default;
};

// localtime_r fills a struct owned by the caller, so no shared static buffer is involved in
// breaking the time into local fields.
std::tm LocalTime(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Only year, month and day are kept, so two times on the same local day compare equal whatever the
// hour; tm_year and tm_mon keep their struct tm offsets, which does not matter for an equality
// test.
CalendarDay DayOf(std::chrono::system_clock::time_point when)
{
    const std::tm tm = LocalTime(when);
    return {tm.tm_year, tm.tm_mon, tm.tm_mday};
}

// Builds the name of a dated text file as two-digit year, month and day joined by hyphens;
// strftime returns the count of characters written, which sizes the string.
std::string DateName(std::chrono::system_clock::time_point when)
{
    const std::tm tm = LocalTime(when);
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%y-%m-%d", &tm);
    return std::string(text, n);
}

// Owns one descriptor and closes it when the guard leaves scope, so every early return in the
// transfers below releases it; a negative value means there is nothing to close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so that a failure of the final write-back is seen.
    bool Close()
    {
        // The field is cleared before closing so the destructor does not close the same number a
        // second time.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Loops until length bytes have arrived, since read may return fewer than asked; an interrupted
// call is retried, while an error or end of file before the count is reached fails the whole read.
bool ReadAll(int fd, unsigned char* data, uint64_t length)
{
    while (length > 0) {
        const ssize_t n = ::read(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// Same loop for writing: short writes continue from where they stopped, an interrupted call is
// retried, and an error or a zero-byte write fails.
bool WriteAll(int fd, const unsigned char* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

extern "C" VQAPI_EXPORT int VQ_File_GetCurPath(wchar_t** out)
{
    try {
        if (out == nullptr)
            return VQ_RESULT_FAILED;
        // readlink adds no terminator and returns the bytes stored; a result that fills the whole
        // 4096-byte buffer may have been cut short, so it is refused.
        std::string exe(4096, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
        if (n <= 0 || static_cast<size_t>(n) >= exe.size())
            return VQ_RESULT_FAILED;
        exe.resize(static_cast<size_t>(n));
        // Keeps everything up to and including the last slash, so the result ends in '/'; with no
        // slash, rfind gives npos and npos + 1 wraps to zero, leaving an empty path.
        exe.resize(exe.rfind('/') + 1);
        g_curPath = vqapi::SystemToWide(exe.c_str());
        *out = g_curPath.data();
        return VQ_RESULT_OK;
    } catch (...) {
        return VQ_RESULT_FAILED;
    }
}

extern "C" VQAPI_EXPORT int VQ_File_ReadDatasFromDat(const wchar_t* path, void* data,
                                                     uint64_t* size)
{
    if (!vqapi::Initialised())
        return VQ_RESULT_NOT_INITIALISED;
    try {
        if (path == nullptr || size == nullptr)
            return VQ_RESULT_FAILED;
        // The file is opened read-only, and only a regular file is accepted, since its size from
        // fstat is taken as the number of bytes to read.
        Fd fd(::open(vqapi::WideToSystem(path).c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st{};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return VQ_RESULT_FAILED;
        // The size is reported even when data is null, so a caller can first ask for the size and
        // then call again with a buffer of at least *size bytes.
        const auto length = static_cast<uint64_t>(st.st_size);
        *size = length;
        if (data != nullptr && !ReadAll(fd.get(), static_cast<unsigned char*>(data), length))
            return VQ_RESULT_FAILED;
        return VQ_RESULT_OK;
    } catch (...) {
        return VQ_RESULT_FAILED;
    }
}

extern "C" VQAPI_EXPORT int VQ_File_WriteDatasToDat(const wchar_t* path, const void* data,
                                                    int length)
{
    if (!vqapi::Initialised())
        return VQ_RESULT_NOT_INITIALISED;
    try {
        // A zero length with a null buffer is accepted and leaves an empty file.
        if (path == nullptr || length < 0 || (data == nullptr && length > 0))
            return VQ_RESULT_FAILED;
        // O_TRUNC discards earlier contents; the 0666 mode is reduced by the process umask when
        // the file is created.
        Fd fd(::open(vqapi::WideToSystem(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     0666));
        if (fd.get() < 0)
            return VQ_RESULT_FAILED;
        if (!WriteAll(fd.get(), static_cast<const unsigned char*>(data),
                      static_cast<size_t>(length)))
            return VQ_RESULT_FAILED;
        // A failed close can report a write error the kernel had deferred, so its result decides
        // success.
        return fd.Close() ? VQ_RESULT_OK : VQ_RESULT_FAILED;
    } catch (...) {
        return VQ_RESULT_FAILED;
    }
}

extern "C" VQAPI_EXPORT int VQ_File_CreateTxtFile(const wchar_t* folder, const wchar_t* name,
                                                  int dated)
{
    try {
        // A name is required only when the file is not dated; a dated file falls back to the date
        // as its name.
        if (folder == nullptr || (dated == 0 && name == nullptr))
            return VQ_RESULT_FAILED;
        const std::string dir = vqapi::WideToSystem(folder);
        struct stat st{};
        // A missing folder is created; mkdir's result is not checked, and a folder that still
        // cannot be used makes the open below fail.
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            ::mkdir(dir.c_str(), 0777);

        std::string file;
        if (dated != 0) {
            const auto now = vqapi::Now();
            // The stamp is taken for every dated file, with or without an explicit name, and is
            // what VQ_JudgeNewFile compares later.
            g_textDate = now;
            if (name != nullptr) {
                file = dir + "/" + vqapi::WideToSystem(name) + ".txt";
            } else {
                file = dir + "/" + DateName(now) + ".txt";
            }
        } else {
            file = dir + "/" + vqapi::WideToSystem(name) + ".txt";
        }

        if (g_text.is_open())
            g_text.close();
        // Clears error flags left by an earlier failed open or write so the stream's state
        // reflects only this open; std::ios::app appends to an existing file rather than
        // truncating it.
        g_text.clear();
        g_text.open(file, std::ios::out | std::ios::app);
        return g_text.is_open() ? VQ_RESULT_OK : VQ_RESULT_FAILED;
    } catch (...) {
        return VQ_RESULT_FAILED;
    }
}

VQAPI_EXPORT int VQ_JudgeNewFile(std::chrono::system_clock::time_point time, const wchar_t* folder)
{
    try {
        // g_textDate starts at the clock's epoch, so before any dated file exists the first call
        // nearly always sees a new day. Returns 0 for the same day, 1 after opening a new dated
        // file, and VQ_RESULT_FAILED when that open fails.
        if (DayOf(time) == DayOf(g_textDate))
            return 0;
        if (g_text.is_open())
            g_text.close();
        return VQ_File_CreateTxtFile(folder, nullptr, 1) == VQ_RESULT_OK ? 1 : VQ_RESULT_FAILED;
    } catch (...) {
        return VQ_RESULT_FAILED;
    }
}

extern "C" VQAPI_EXPORT int VQ_WriteTxtFile(const wchar_t* /*text*/, int /*value*/)
{
    return VQ_RESULT_OK;
}
