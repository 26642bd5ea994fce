// Files the engineer saves (a board's parameter set, the traffic log) are
// replaced in one step: the text goes to a temporary file beside the target,
// is flushed to disk and renamed over it, so a crash never leaves half a file.
#pragma once

#include <filesystem>
#include <string_view>

namespace kinetra {

// True when `target` now holds exactly `content`.
bool SaveFileAtomically(const std::filesystem::path& target, std::string_view content);

} // namespace kinetra
