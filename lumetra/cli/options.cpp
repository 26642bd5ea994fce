/*
 * Shared option handling for the lumetra-cli commands. Options holds "--name value" pairs,
 * CommandUsage holds each command's help text, and StartCommand runs the help check, option
 * parsing, choice and check of the program folder, and loading of its data in that order. Commands
 * then call LoadLanguage, CardPortOption, OpenCommandRecord and WaveOption as they need them.
 * CheckProgramFolder turns a folder check into a message that names an administrator's remedy.
 */
#include "options.h"

#include "languagetext.h"
#include "vqxmlcontrol.h"
#include "readwriteoperate.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <system_error>

namespace lumetracli {

bool Options::Parse(const std::vector<std::string>& args, const std::vector<std::string>& known, std::string& error)
{
    // Every argument must be a known "--name" followed by a value; there are no bare flags and no
    // positional arguments. A repeated option keeps its last value, so "--wave 3 --wave 5" leaves
    // "5".
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // rfind with position 0 is a starts-with test for "--".
        if (a.rfind("--", 0) != 0 || std::find(known.begin(), known.end(), a.substr(2)) == known.end()) {
            error = "unknown option: " + a;
            return false;
        }
        if (i + 1 >= args.size()) {
            error = "option " + a + " needs a value";
            return false;
        }
        // ++i consumes the next argument whatever it looks like, so in "--user --dir" the user
        // name is "--dir".
        values_[a.substr(2)] = args[++i];
    }
    return true;
}

std::optional<std::string> Options::Get(const std::string& name) const
{
    // An absent option gives nullopt, while an option given as "" gives an empty string, so
    // callers can tell the two apart.
    auto it = values_.find(name);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

bool CheckProgramFolder(const lw::ProgramFolderChoice& choice)
{
    const lw::FolderCheckResult check = lw::CheckProgramFolder(choice);
    const std::string folder = choice.folder.string();
    // Each of the three failing results prints one message and returns false; any other result
    // lets the command go on.
    switch (check.result) {
    case lw::kFolderMissing:
        std::cerr << "lumetra-cli: program folder " << folder
                  << " does not exist or is not a folder; create it (with a \"WaveData\" subfolder) or give another --dir";
        // The reconfigure hint is given only when the choice names a group.
        if (!choice.group.empty())
            std::cerr << "; an administrator makes the installed one again with \"dpkg-reconfigure lumetra\"";
        std::cerr << "\n";
        return false;
    case lw::kFolderOtherGroup:
        std::cerr << "lumetra-cli: program folder " << folder << " belongs to group \"" << check.folderGroup
                  << "\", not to \"" << choice.group << "\", whose members share it; an administrator gives it back with: chgrp -R "
                  << choice.group << " " << folder << "; chmod -R g+rwX " << folder << "; chmod g+s " << folder << "\n";
        return false;
    case lw::kFolderNotWritable:
        std::cerr << "lumetra-cli: program folder " << folder << " is not writable for user " << check.user
                  << " (its group is \"" << check.folderGroup << "\"); Lumetra stores its settings and logs there, so ";
        // If the user's session already has the group, only the group's write permission is
        // missing; otherwise the user must be added to the group.
        if (check.sessionHasGroup)
            std::cerr << "an administrator lets the group write with: chmod -R g+rwX " << folder;
        else
            std::cerr << "an administrator adds the user with \"adduser " << check.user << " " << check.folderGroup
                      << "\" (the user then logs in again)";
        std::cerr << ", or give another --dir\n";
        return false;
    default:
        return true;
    }
}

// Each entry starts with two spaces, which HelpAsked strips. A command that is unknown, or not
// built in, returns an empty string.
std::string CommandUsage(const std::string& command)
{
    if (command == "check")
        return "  check --dir FOLDER   load a program folder as Lumetra's start-up does (creating what\n"
               "                       is missing) and print its settings and its 32 waveforms\n";
    if (command == "encode")
        return "  encode --dir FOLDER --wave N\n"
               "                       print waveform N's 256-byte card record as 512 hex digits\n";
    if (command == "download")
        return "  download --dir FOLDER --wave N [--device PATH]\n"
               "                       save waveform N and download it to the card as button\n"
               "                       \"3-下载波形\" does, printing the line traffic and the outcome;\n"
               "                       the port is \"COMPORT\"/\"Port\" of system.ini unless a device is given\n";
    if (command == "monitor")
        return "  monitor --dir FOLDER [--device PATH] [--laser HOST:PORT] [--count N]\n"
               "                       watch the card as \"动态检测\" does (status and counters every 50 ms)\n"
               "                       and print one line per emission: time, waveform, peak power\n"
               "                       (W, of the folder's maximum power) and duration; with --laser\n"
               "                       also the laser's peak from \"ROP\"/\"RPP\" (\"n/a\" when it gave\n"
               "                       none; a laser that stops answering is said once and asked once a\n"
               "                       second until it answers again). Runs until Ctrl+C or SIGTERM, or\n"
               "                       until N emissions were seen\n";
    if (command == "history")
        return "  history --dir FOLDER [--since TIME] [--until TIME] [--kind KIND] [--wave N]\n"
               "          [--user NAME] [--format table|csv|json]\n"
               "                       print the production record's events in time order; KIND is\n"
               "                       save, download, emission, login or settings; json prints one\n"
               "                       object a line\n"
               "                       TIME is local time, 2026-12-01T14:03[:05[.123]] or 2026-12-01,\n"
               "                       or now; --until includes the minute (or day) it names\n";
    if (command == "trace")
        return "  trace --dir FOLDER --wave N --at TIME\n"
               "                       which revision this station's downloads had put on the card's\n"
               "                       slot N at that time, who downloaded it and how many emissions\n"
               "                       it made until the next download; TIME as for history\n";
    if (command == "record")
        return "  record check --dir FOLDER\n"
               "                       check the production record (integrity, version); exits 1 on a\n"
               "                       fault\n";
#ifdef LUMETRA_CLI_FLEET
    if (command == "fleet")
        return "  fleet --dir FOLDER [--until-empty SECONDS]\n"
               "                       report the production record to the fleet's broker as set in\n"
               "                       the FLEET section of system.ini (monitor does too while it\n"
               "                       runs) until Ctrl+C, or until nothing is queued; exits 1 when\n"
               "                       events are still queued after SECONDS\n";
#endif
#ifdef LUMETRA_CLI_PREVIEW
    if (command == "preview")
        return "  preview --dir FOLDER --wave N --png FILE [--size WxH]\n"
               "                       draw waveform N's preview (default 800x400) into a PNG file and\n"
               "                       print its pulse width, frequency limit and energy\n";
#endif
    return {};
}

bool HelpAsked(const std::string& command, const std::vector<std::string>& args)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option's value may be anything; only an option name asks for help.
        const bool isValue = i > 0 && args[i - 1].rfind("--", 0) == 0 && args[i - 1] != "--help";
        if (!isValue && (args[i] == "--help" || args[i] == "-h")) {
            // Prints only the help for the given command, not the full list.
            std::cout << "usage: lumetra-cli " << CommandUsage(command).substr(2);
            return true;
        }
    }
    return false;
}

bool StartCommand(const std::string& command, const std::vector<std::string>& args,
                  std::vector<std::string> known, Options& opts, std::filesystem::path& folder,
                  lumetra::ProgramData& data, int& status)
{
    if (HelpAsked(command, args)) {
        status = 0;
        return false;
    }
    known.push_back("dir");
    std::string error;
    const bool parsed = opts.Parse(args, known, error);
    // An absent --dir becomes "", which lets ChooseProgramFolder fall back to the installed
    // location.
    const std::string dir = opts.Get("dir").value_or("");
    const lw::ProgramFolderChoice choice =
        lw::ChooseProgramFolder("lumetra", dir, lw::ExecutableFolder(), lw::BuiltInstallPaths());
    // Only the installed tool has a folder of its own to fall back on.
    if (!parsed || (dir.empty() && choice.defaults.empty())) {
        std::cerr << "lumetra-cli " << command << ": " << (error.empty() ? "--dir FOLDER is required" : error)
                  << "\n";
        status = 2;
        return false;
    }
    folder = choice.folder;
    // A folder that fails the check gives status 1, after its own message.
    if (!lumetracli::CheckProgramFolder(choice)) {
        status = 1;
        return false;
    }
    lw::ShareNewFilesWithGroup(folder);
    // Defaults that could not be copied are warnings only, and the command still runs.
    for (const std::filesystem::path& failed : lw::FillFromDefaults(folder, choice.defaults))
        std::cerr << "warning: the default " << failed.string() << " could not be copied from "
                  << choice.defaults.string() << "\n";
    // The data is loaded after the defaults are filled in, so newly copied files are read. Files
    // that could not be read are listed afterwards from TakeMovedAsideFiles.
    lumetra::LoadProgramData(folder, data);
    for (const lumetra::MovedAsideFile& moved : lumetra::TakeMovedAsideFiles())
        std::cerr << "warning: " << moved.file.string() << " could not be read; its bytes were kept as "
                  << moved.keptAs.string() << " and defaults stand in its place\n";
    std::error_code ec;
    // A missing WaveData folder is only a warning, since the defaults still load.
    if (!std::filesystem::is_directory(folder / "WaveData", ec))
        std::cerr << "warning: no \"WaveData\" folder: the waveforms are defaults and cannot be saved\n";
    return true;
}

void LoadLanguage(const std::filesystem::path& folder)
{
    lumetra::CReadWriteOperate ini;
    int type = 0;
    ini.ReadValue("Language", "LanguageType", type);
    // The normalized type is set as the current language before the file is loaded, whether or not
    // the load succeeds.
    type = lumetra::NormalizeLanguageType(type);
    lumetra::SetCurrentLanguageType(type);
    // A nonzero result from Load means no table was loaded, and messages then show as their keys.
    if (lumetra::LanguageTable::Instance().Load(lumetra::LanguageFilePath(folder, type)) != 0)
        std::cerr << "warning: no language file " << lumetra::LanguageFilePath(folder, type).string()
                  << ": messages show as their keys\n";
}

int CardPortOption(const std::filesystem::path& folder, const Options& opts, CPortMap& ports)
{
    ports.LoadFromFolder(folder);
    int portNumber = 0;
    // --device takes precedence: port number 1 is mapped to the given device path. Without it, the
    // number comes from "COMPORT"/"Port".
    if (auto device = opts.Get("device")) {
        portNumber = 1;
        ports.SetDevicePath(portNumber, *device);
    } else {
        lumetra::CReadWriteOperate().ReadValue("COMPORT", "Port", portNumber);
    }
    return portNumber;
}

void OpenCommandRecord(const std::filesystem::path& folder, lumetra::ProductionRecord& record,
                       lumetra::MessageSink& messages)
{
    // "unknown" is kept when the effective user has no passwd entry. The " (lumetra-cli)" suffix
    // marks the command-line tool in the record's user field.
    std::string account = "unknown";
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr)
        account = pw->pw_name;
    record.SetMessageSink(&messages);
    record.SetUser(account + " (lumetra-cli)");
    record.SetStation(lumetra::StationName(lumetra::CReadWriteOperate()));
    // The record becomes the active one only when it opens. A failed open is reported through
    // `messages` and leaves no active record.
    if (record.Open(lumetra::RecordFilePath(folder)) == lumetra::ProductionRecord::kOpened)
        lumetra::SetActiveRecord(&record);
}

bool WaveOption(const std::string& command, const Options& opts, int& wave)
{
    auto text = opts.Get("wave");
    // At most two digits, so stoi cannot overflow. "07" gives 7, "32" fails the > 31 test, "-1"
    // fails the digit test and "100" fails the length test.
    if (!text || text->empty() || text->size() > 2 ||
        text->find_first_not_of("0123456789") != std::string::npos || std::stoi(*text) > 31) {
        std::cerr << "lumetra-cli " << command << ": --wave N is required, N a waveform number 0 … 31\n";
        return false;
    }
    wave = std::stoi(*text);
    return true;
}

} // namespace lumetracli
