#include "programfolder.h"

#include <mutex>
#include <optional>
#include <system_error>

namespace lumetra {

namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_folder;

std::filesystem::path ExecutableFolder()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path())
        return exe.parent_path();
    // Without /proc the working folder is the best guess left.
    return std::filesystem::current_path(ec);
}

} // namespace

std::filesystem::path ProgramFolder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_folder)
        g_folder = ExecutableFolder();
    return *g_folder;
}

void SetProgramFolder(const std::filesystem::path& folder)
{
    // Made absolute now, so a later change of the working folder moves nothing.
    std::error_code ec;
    std::filesystem::path absolute =
        folder.empty() ? ExecutableFolder() : std::filesystem::absolute(folder, ec);
    if (ec)
        absolute = folder;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_folder = absolute.lexically_normal();
}

} // namespace lumetra
