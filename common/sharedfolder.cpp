/*
 * Decides which folder a program works in, checks that the current user can create files there,
 * and copies the package's read-only defaults into it. ChooseProgramFolder produces a
 * ProgramFolderChoice, which CheckProgramFolder then tests and whose defaults folder
 * FillFromDefaults copies from. FillFromDefaults holds an exclusive flock on the folder while it
 * compares each default's SHA-256 with the copy on disk and with the manifest the previous fill
 * left. It writes every file through a locked temporary file that is renamed over the target.
 * ShareNewFilesWithGroup changes the process umask, so it affects every file created after it.
 */
#include "sharedfolder.h"

#include <sodium.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#ifndef LW_INSTALL_BINDIR
// Fallbacks for a build that does not define its install folders; BuiltInstallPaths returns
// whichever values are in effect.
#define LW_INSTALL_BINDIR "/usr/bin"
#endif
#ifndef LW_INSTALL_DATADIR
#define LW_INSTALL_DATADIR "/usr/share"
#endif
#ifndef LW_INSTALL_STATEDIR
#define LW_INSTALL_STATEDIR "/var/lib"
#endif

namespace fs = std::filesystem;

namespace lw {

namespace {

// Resolves symlinks and dot segments of the existing part of each path before comparing. An error
// on either side counts as a different folder, so an executable folder that cannot be resolved is
// never taken as the installed bindir.
bool SameFolder(const fs::path& a, const fs::path& b)
{
    std::error_code ea, eb;
    fs::path ca = fs::weakly_canonical(a, ea);
    fs::path cb = fs::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// Reads raw bytes. Returns false if the file cannot be opened or the stream reports a hard read
// error, and `content` is then left as it was.
bool ReadWhole(const fs::path& file, std::string& content)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad())
        return false;
    content = s.str();
    return true;
}

// Two lowercase digits per byte, high nibble first (byte 0xA3 gives "a3"). That makes 64
// characters, the exact form ReadManifest accepts.
std::string Sha256Hex(const std::string& content)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

bool FileSha256(const fs::path& file, std::string& hex)
{
    std::string content;
    if (!ReadWhole(file, content))
        return false;
    hex = Sha256Hex(content);
    return true;
}

// The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
// 022 the result is 0644.
mode_t NewFileMode()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Replaced in one step, as every data file: a temporary file beside the
// target, flushed, then renamed over it.
// The temporary file is locked while it is open, as Lumetra's own are, so a
// starting program's clean-up leaves it alone.
bool ReplaceFileOnce(const fs::path& target, const std::string& content, mode_t mode)
{
    // mkostemp fills in the X's in place, which is why `temp` must be a writable string. The file
    // lies beside the target, so rename stays on one filesystem and swaps the name in one step.
    std::string temp = target.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // If the lock cannot be taken, nothing is written and the temporary file is removed below.
    bool ok = ::flock(fd, LOCK_EX) == 0;
    const char* p = content.data();
    size_t left = content.size();
    // write may take only part of the buffer, so the loop advances by what was written. EINTR is
    // retried; a zero or any other error ends the loop with ok false.
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    // mkostemp creates the file as 0600, so the final mode is set before the rename. fsync puts
    // the content on disk before the name points at it.
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    // On any failure only the temporary file is removed; the target keeps its old content.
    if (!ok)
        ::unlink(temp.c_str());
    ::close(fd);
    return ok;
}

bool ReplaceFile(const fs::path& target, const std::string& content, mode_t mode)
{
    // A clean-up may have taken the temporary file before it was locked.
    return ReplaceFileOnce(target, content, mode) || ReplaceFileOnce(target, content, mode);
}

using Manifest = std::map<std::string, std::string>; // relative path -> SHA-256

// A missing file gives an empty manifest. Lines shorter than 67 characters (64 hash characters, a
// two-character separator and at least one name character) are skipped, as are lines with other
// separators or any non-lowercase-hex hash. A repeated name keeps the last line's hash.
Manifest ReadManifest(const fs::path& file)
{
    Manifest manifest;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // "HASH  NAME", or "HASH *NAME" as sha256sum writes binary entries.
        if (line.size() < 67 || (line.compare(64, 2, "  ") != 0 && line.compare(64, 2, " *") != 0))
            continue;
        std::string hash = line.substr(0, 64);
        if (hash.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        manifest[line.substr(66)] = hash;
    }
    return manifest;
}

// Writes entries in std::map order, sorted by name, with the two-space separator ReadManifest
// parses back.
std::string ManifestText(const Manifest& manifest)
{
    std::string text;
    for (const auto& [name, hash] : manifest)
        text += hash + "  " + name + "\n";
    return text;
}

// A name the manifest can hold on one line and sha256sum reads back as it is.
bool PlainName(const std::string& name)
{
    // Newlines would split a manifest line. sha256sum marks names containing a backslash or
    // newline with escapes, so such names are left out.
    return !name.empty() && name.find_first_of("\n\r\\") == std::string::npos;
}

// Holds an exclusive flock on the folder's directory descriptor until destruction. If open fails,
// or flock fails for a reason other than EINTR, the work proceeds without the lock.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

} // namespace

InstallPaths BuiltInstallPaths()
{
    return {LW_INSTALL_BINDIR, LW_INSTALL_DATADIR, LW_INSTALL_STATEDIR};
}

// /proc/self/exe names the running binary. current_path returns an empty path if it fails too.
fs::path ExecutableFolder()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path())
        return exe.parent_path();
    // Without /proc the working folder is the best guess left.
    return fs::current_path(ec);
}

// Example: name "x", executable in /usr/bin, /usr/share/x present, no --dir: the folder is
// /var/lib/x with the shared group and /usr/share/x as defaults. With --dir "data", the folder is
// <cwd>/data normalized, the defaults are still set and the group stays empty.
ProgramFolderChoice ChooseProgramFolder(std::string_view name, const fs::path& dirOption,
                                        const fs::path& executableFolder, const InstallPaths& paths)
{
    ProgramFolderChoice choice;
    std::error_code ec;
    const fs::path defaults = paths.datadir / name;
    const bool installed = SameFolder(executableFolder, paths.bindir) && fs::is_directory(defaults, ec);
    if (installed)
        choice.defaults = defaults;
    if (!dirOption.empty()) {
        fs::path absolute = fs::absolute(dirOption, ec);
        choice.folder = (ec ? dirOption : absolute).lexically_normal();
    } else if (installed) {
        choice.folder = paths.statedir / name;
        choice.group = kSharedGroup;
    } else {
        choice.folder = executableFolder;
    }
    return choice;
}

// A 16384-byte buffer for getgrgid_r. An error or a missing entry falls back to the number as
// text.
std::string GroupName(unsigned gid)
{
    std::vector<char> buffer(16384);
    group g{};
    group* found = nullptr;
    if (::getgrgid_r(static_cast<gid_t>(gid), &g, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(gid);
}

std::string CurrentUserName()
{
    std::vector<char> buffer(16384);
    passwd p{};
    passwd* found = nullptr;
    const uid_t uid = ::geteuid();
    if (::getpwuid_r(uid, &p, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

// The effective gid is checked first because the supplementary list need not contain it. The
// second getgroups call may return fewer entries than the first, so only `count` entries are
// scanned.
bool SessionHasGroup(unsigned gid)
{
    if (::getegid() == static_cast<gid_t>(gid))
        return true;
    int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = ::getgroups(count, groups.data());
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == static_cast<gid_t>(gid))
            return true;
    return false;
}

// The checks run in order: missing, then wrong group, then not writable. On kFolderMissing,
// folderGroup reports the expected group instead of an actual one.
FolderCheckResult CheckProgramFolder(const ProgramFolderChoice& choice)
{
    FolderCheckResult r;
    r.user = CurrentUserName();
    struct stat st{};
    if (::stat(choice.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        r.result = kFolderMissing;
        r.folderGroup = choice.group;
        return r;
    }
    r.folderGroup = GroupName(st.st_gid);
    r.sessionHasGroup = SessionHasGroup(st.st_gid);
    if (!choice.group.empty() && r.folderGroup != choice.group) {
        r.result = kFolderOtherGroup;
        return r;
    }
    // A real file is created and removed at once, so the check proves creation really works.
    std::string probe = (choice.folder / ".lumetra-write-probe-XXXXXX").string();
    int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        r.result = kFolderNotWritable;
        return r;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return r;
}

// Per regular default file: target absent, so copy it and record it; target not a regular file or
// unreadable, so leave it unrecorded; same hash, so record it; different hash with a manifest
// entry equal to the disk hash, so replace it. Example: manifest h1, disk h1, new default h2 gives
// a replacement and manifest h2. With disk h3 the copy is kept.
std::vector<fs::path> FillFromDefaults(const fs::path& folder, const fs::path& defaults)
{
    std::vector<fs::path> failed;
    std::error_code ec;
    if (defaults.empty() || !fs::is_directory(defaults, ec))
        return failed;
    FolderLock lock(folder);
    const fs::path manifestFile = folder / kDefaultsManifest;
    Manifest manifest = ReadManifest(manifestFile);
    // Kept untouched so the manifest is rewritten only when something changed.
    const Manifest before = manifest;
    const mode_t newMode = NewFileMode();

    // An iteration error ends the walk and reports the defaults folder as failed.
    fs::recursive_directory_iterator it(defaults, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string name = fs::relative(entry.path(), defaults, ec).generic_string();
        if (ec || !PlainName(name))
            continue;
        const fs::path target = folder / name;
        std::error_code e;
        // The iterator yields a folder before its contents, so the parent already exists when its
        // files are written. A non-folder already at that name makes create_directory fail and is
        // reported.
        if (entry.is_directory(e)) {
            if (!fs::is_directory(target, e) && !fs::create_directory(target, e))
                failed.push_back(target);
            continue;
        }
        if (!entry.is_regular_file(e))
            continue;
        std::string content;
        if (!ReadWhole(entry.path(), content)) {
            failed.push_back(target);
            continue;
        }
        const std::string wanted = Sha256Hex(content);
        struct stat st{};
        // lstat does not follow a symlink, so a link at the target is not regular and is left
        // alone.
        if (::lstat(target.c_str(), &st) != 0) {
            if (ReplaceFile(target, content, newMode))
                manifest[name] = wanted;
            else
                failed.push_back(target);
            continue;
        }
        std::string present;
        if (!S_ISREG(st.st_mode) || !FileSha256(target, present))
            continue; // not ours to touch
        if (present == wanted) {
            manifest[name] = wanted;
            continue;
        }
        auto last = manifest.find(name);
        if (last == manifest.end() || last->second != present)
            continue; // edited here: the folder's copy stays
        // The replacement keeps the permission bits of the copy it replaces.
        if (ReplaceFile(target, content, static_cast<mode_t>(st.st_mode & 07777)))
            last->second = wanted;
        else
            failed.push_back(target);
    }
    if (ec)
        failed.push_back(defaults);

    // Entries of copies that are gone say nothing any more.
    for (auto i = manifest.begin(); i != manifest.end();) {
        std::error_code e;
        if (!fs::exists(folder / i->first, e))
            i = manifest.erase(i);
        else
            ++i;
    }
    // The manifest is also rewritten when it has entries but its file was deleted. An existing
    // manifest keeps its mode.
    if (manifest != before || (!manifest.empty() && !fs::exists(manifestFile, ec))) {
        struct stat st{};
        const mode_t mode = ::stat(manifestFile.c_str(), &st) == 0 ? static_cast<mode_t>(st.st_mode & 07777) : newMode;
        if (!ReplaceFile(manifestFile, ManifestText(manifest), mode))
            failed.push_back(manifestFile);
    }
    return failed;
}

// Acts only on setgid folders. It clears the group bits from the umask, so mask 0027 becomes 0007
// and new files get 0660. Being process-wide, this also changes what NewFileMode returns from then
// on.
void ShareNewFilesWithGroup(const fs::path& folder)
{
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISGID) == 0)
        return;
    const mode_t mask = ::umask(0);
    ::umask(mask & static_cast<mode_t>(~0070));
}

} // namespace lw
