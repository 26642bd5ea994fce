// Replacing a file in one step: the new content goes to a temporary file
// beside the target, is flushed to disk and then renamed over the target, so
// a crash or a power cut leaves either the old file or the new one, never a
// half-written or missing one.
#pragma once

#include <filesystem>
#include <string_view>

namespace lumetra {

// Returns true when the target now holds exactly `content`. A link is followed;
// an existing file keeps its permissions, and one that may not be written is
// left alone (false). The folder is synced after the rename, so a power cut
// after the return keeps the new file.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view content);

// Whether a file name is one of our temporary files: a replace's
// "NAME.tmp-XXXXXX" or the folder check's ".lumetra-write-probe-XXXXXX"
// (XXXXXX six letters or digits).
bool IsTemporaryFileName(std::string_view name);

// Removes the temporary files that a process killed inside a replace left in
// `folder` (not in its subfolders). A temporary file a running replace still
// holds is left alone; links, folders and other names are never touched.
// A data file in `folder` that is a link is replaced beside its target, so
// the temporary files of that target ("TARGET.tmp-XXXXXX", and only those)
// are removed there too. Returns how many files were removed.
int RemoveStaleTemporaryFiles(const std::filesystem::path& folder);

} // namespace lumetra
