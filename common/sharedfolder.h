// The program folder of an installed program: chosen at start, checked, and
// kept filled from the package's read-only defaults. The build tree and a
// portable copy keep the executable's folder; the installed programs share
// one folder under /var/lib among the members of one group.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// The group whose members share the installed program folders.
inline constexpr const char* kSharedGroup = "lumetra";
// Beside the defaults in a program folder: "SHA256  relative/path" per line,
// as sha256sum writes it, of each default as it was last copied.
inline constexpr const char* kDefaultsManifest = ".defaults.sha256";

// Where an installed copy lives.
struct InstallPaths {
    std::filesystem::path bindir;   // programs
    std::filesystem::path datadir;  // read-only files, per program a subfolder
    std::filesystem::path statedir; // program folders, per program a subfolder
};
// The paths this build installs into.
InstallPaths BuiltInstallPaths();

std::filesystem::path ExecutableFolder();

struct ProgramFolderChoice {
    std::filesystem::path folder;
    // Read-only defaults the folder is filled from; empty outside an
    // installed layout.
    std::filesystem::path defaults;
    // The group that must own the folder; empty for a folder of the
    // operator's own choosing.
    std::string group;
};

// `--dir` wins (relative to the working folder). Otherwise an executable in
// the installed bindir whose defaults exist (datadir/NAME) works in
// statedir/NAME, shared by kSharedGroup; any other executable in its own
// folder. An installed program fills a --dir folder from its defaults too.
ProgramFolderChoice ChooseProgramFolder(std::string_view name, const std::filesystem::path& dirOption,
                                        const std::filesystem::path& executableFolder, const InstallPaths& paths);

enum FolderCheck {
    kFolderOk = 0,
    kFolderMissing = 1,     // not there, or not a folder
    kFolderOtherGroup = 2,  // an installed folder whose group is not the shared one
    kFolderNotWritable = 3, // nothing can be created in it by this user
};

struct FolderCheckResult {
    int result = kFolderOk;
    std::string folderGroup; // the folder's group as it is (a number when it has no name)
    std::string user;        // who runs the program
    // Whether the user's present session has the folder's group; false when
    // the membership was given after the login.
    bool sessionHasGroup = false;
};

// A real probe file, not access(): root passes access() where nothing can
// be created.
FolderCheckResult CheckProgramFolder(const ProgramFolderChoice& choice);

// Brings the folder's copies of the defaults up to date: a missing file or
// folder is created, a copy left as the last fill made it takes the newer
// default, an edited copy stays. Concurrent fills wait for each other.
// Returns the paths that could not be written (empty on success).
std::vector<std::filesystem::path> FillFromDefaults(const std::filesystem::path& folder,
                                                    const std::filesystem::path& defaults);

// In a shared (setgid) folder the files and folders this process creates are
// made writable for the group, so the next member can replace them. Call it
// before the first file is written.
void ShareNewFilesWithGroup(const std::filesystem::path& folder);

// Name of a group, or its number when it has none.
std::string GroupName(unsigned gid);
// Name of the user running this process, or its number.
std::string CurrentUserName();
// Whether this process carries the group now (its own or supplementary).
bool SessionHasGroup(unsigned gid);

} // namespace lw
