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
// left alone (false).
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view content);

} // namespace lumetra
