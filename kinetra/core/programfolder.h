// Kinetra's texts about its program folder and a serial device it may not
// open. Kinetra only reads its folder (comports.ini), so a folder it cannot
// use is told and Kinetra goes on with the default devices.
#pragma once

#include "sharedfolder.h"

#include <filesystem>
#include <string>

namespace kinetra {

// Empty when the check found nothing.
std::string FolderProblemText(const std::filesystem::path& folder, const lw::FolderCheckResult& check,
                              const std::string& sharedGroup);

// A device that exists but that this user's session may not open.
std::string DeniedPortText(const std::string& device, const std::string& deviceGroup, const std::string& user);

} // namespace kinetra
