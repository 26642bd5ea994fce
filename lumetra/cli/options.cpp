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
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0 || std::find(known.begin(), known.end(), a.substr(2)) == known.end()) {
            error = "unknown option: " + a;
            return false;
        }
        if (i + 1 >= args.size()) {
            error = "option " + a + " needs a value";
            return false;
        }
        values_[a.substr(2)] = args[++i];
    }
    return true;
}

std::optional<std::string> Options::Get(const std::string& name) const
{
    auto it = values_.find(name);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

bool CheckProgramFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::cerr << "lumetra-cli: program folder " << folder.string()
                  << " does not exist or is not a folder; create it (with a \"WaveData\" subfolder) or give another --dir\n";
        return false;
    }
    // A real probe file: access() says yes to root even where nothing can be created.
    std::string probe = (folder / ".lumetra-write-probe-XXXXXX").string();
    int fd = ::mkstemp(probe.data());
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
    if (fd < 0) {
        std::cerr << "lumetra-cli: program folder " << folder.string()
                  << " is not writable; Lumetra stores its settings and logs there, so give write permission or another --dir\n";
        return false;
    }
    return true;
}

bool StartCommand(const std::string& command, const std::vector<std::string>& args,
                  std::vector<std::string> known, Options& opts, std::filesystem::path& folder,
                  lumetra::ProgramData& data, int& status)
{
    known.push_back("dir");
    std::string error;
    if (!opts.Parse(args, known, error) || !opts.Get("dir")) {
        std::cerr << "lumetra-cli " << command << ": " << (error.empty() ? "--dir FOLDER is required" : error)
                  << "\n";
        status = 2;
        return false;
    }
    std::error_code ec;
    folder = std::filesystem::absolute(*opts.Get("dir"), ec);
    if (!CheckProgramFolder(folder)) {
        status = 1;
        return false;
    }
    lumetra::LoadProgramData(folder, data);
    for (const lumetra::MovedAsideFile& moved : lumetra::TakeMovedAsideFiles())
        std::cerr << "warning: " << moved.file.string() << " could not be read; its bytes were kept as "
                  << moved.keptAs.string() << " and defaults stand in its place\n";
    if (!std::filesystem::is_directory(folder / "WaveData", ec))
        std::cerr << "warning: no \"WaveData\" folder: the waveforms are defaults and cannot be saved\n";
    return true;
}

void LoadLanguage(const std::filesystem::path& folder)
{
    lumetra::CReadWriteOperate ini;
    int type = 0;
    ini.ReadValue("Language", "LanguageType", type);
    type = lumetra::NormalizeLanguageType(type);
    lumetra::SetCurrentLanguageType(type);
    if (lumetra::LanguageTable::Instance().Load(lumetra::LanguageFilePath(folder, type)) != 0)
        std::cerr << "warning: no language file " << lumetra::LanguageFilePath(folder, type).string()
                  << ": messages show as their keys\n";
}

int CardPortOption(const std::filesystem::path& folder, const Options& opts, CPortMap& ports)
{
    ports.LoadFromFolder(folder);
    int portNumber = 0;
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
    std::string account = "unknown";
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr)
        account = pw->pw_name;
    record.SetMessageSink(&messages);
    record.SetUser(account + " (lumetra-cli)");
    record.SetStation(lumetra::StationName(lumetra::CReadWriteOperate()));
    if (record.Open(lumetra::RecordFilePath(folder)) == lumetra::ProductionRecord::kOpened)
        lumetra::SetActiveRecord(&record);
}

bool WaveOption(const std::string& command, const Options& opts, int& wave)
{
    auto text = opts.Get("wave");
    if (!text || text->empty() || text->size() > 2 ||
        text->find_first_not_of("0123456789") != std::string::npos || std::stoi(*text) > 31) {
        std::cerr << "lumetra-cli " << command << ": --wave N is required, N a waveform number 0 … 31\n";
        return false;
    }
    wave = std::stoi(*text);
    return true;
}

} // namespace lumetracli
