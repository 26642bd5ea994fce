// Command-line options of lumetra-cli: "--name value" pairs after the command.
#pragma once

#include "portmap.h"
#include "productionrecord.h"
#include "programdata.h"
#include "sharedfolder.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumetracli {

class Options {
public:
    // False with `error` set when an option lacks its value or is not known.
    bool Parse(const std::vector<std::string>& args, const std::vector<std::string>& known, std::string& error);
    std::optional<std::string> Get(const std::string& name) const;

private:
    std::map<std::string, std::string> values_;
};

// Checks that the program folder exists, has the group that shares it and
// can be written; prints why not, naming the folder and its group.
bool CheckProgramFolder(const lw::ProgramFolderChoice& choice);

// A command's use as the overall help lists it ("" for a command not built).
std::string CommandUsage(const std::string& command);
// "--help" or "-h" among the options (not as an option's value): the
// command's use is printed and the command stops with status 0.
bool HelpAsked(const std::string& command, const std::vector<std::string>& args);

// The shared start of every command: "--help" (or "-h") prints the command's
// use and stops with status 0; otherwise parse the options (`dir` always
// among them; the installed tool defaults to the installed program folder),
// check the folder, fill it from the installed defaults and load it exactly
// as Lumetra's start-up does. On failure `status` is the exit status to return.
bool StartCommand(const std::string& command, const std::vector<std::string>& args,
                  std::vector<std::string> known, Options& opts, std::filesystem::path& folder,
                  lumetra::ProgramData& data, int& status);

// The language file chosen in "system.ini", as the window loads it; without
// one, messages show as their keys.
void LoadLanguage(const std::filesystem::path& folder);

// The card's port: --device PATH as port 1, or "COMPORT"/"Port" of the
// folder's "system.ini" through its comports.ini. Returns the port number.
int CardPortOption(const std::filesystem::path& folder, const Options& opts, CPortMap& ports);

// The folder's production record for a command that records (download,
// monitor): this machine's account as the user, "RECORD"/"Station" as the
// station; it becomes the active record. A record that cannot be used has
// been said through `messages`; the command goes on without it.
void OpenCommandRecord(const std::filesystem::path& folder, lumetra::ProductionRecord& record,
                       lumetra::MessageSink& messages);

// --wave N, a waveform number 0 … 31.
bool WaveOption(const std::string& command, const Options& opts, int& wave);

} // namespace lumetracli
