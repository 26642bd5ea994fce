/*
 * Implements the download command. It loads the folder, selects the waveform given by --wave,
 * opens the card's serial port and runs DownloadCurrentWaveform, printing every byte exchanged.
 * Messages, port notices and the download button's caption all go to standard output. The exit
 * status is 0 only when the card activated the waveform, and 1 for any other outcome.
 */
#include "commands.h"
#include "options.h"

#include "download.h"
#include "languagetext.h"
#include "readwriteoperate.h"

#include "portmap.h"
#include "serialport.h"

#include <iostream>

namespace lumetracli {

namespace {

// Renders traced bytes for the terminal. Up to 32 bytes that are all printable ASCII or carriage
// returns appear in quotes with \r escaped; anything else appears as uppercase hex. For example,
// "AB\r" gives the quoted form with (3 bytes), and bytes 0x01 0xFF give 01FF (2 bytes).
std::string Printable(const std::string& bytes)
{
    static const char* hex = "0123456789ABCDEF";
    bool text = bytes.size() <= 32;
    for (unsigned char c : bytes)
        text = text && ((c >= 0x20 && c < 0x7F) || c == '\r');
    std::string out;
    for (unsigned char c : bytes) {
        if (text) {
            out += c == '\r' ? std::string("\\r") : std::string(1, static_cast<char>(c));
        } else {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return (text ? "\"" + out + "\"" : out) + " (" + std::to_string(bytes.size()) + " bytes)";
}

} // namespace

int RunDownload(const std::vector<std::string>& args)
{
    Options opts;
    std::filesystem::path folder;
    lumetra::ProgramData data;
    int status = 0;
    int wave = 0;
    if (!StartCommand("download", args, {"wave", "device"}, opts, folder, data, status))
        return status;
    if (!WaveOption("download", opts, wave))
        return 2;
    LoadLanguage(folder);
    data.waves.SelectWave(wave);

    ConsoleMessages messages(std::cout);
    lumetra::ProductionRecord record;
    OpenCommandRecord(folder, record, messages);
    lumetra::CReadWriteOperate ini;
    lumetra::EditGate gate;
    ini.ReadValue("LOGIN", "Enable", gate.loginEnable);

    // Port: the device given, or the configured COM port through comports.ini.
    CPortMap ports;
    const int portNumber = CardPortOption(folder, opts, ports);
    CSerialPort port(ports);
    port.SetNotifier([](const std::string& text) { std::cout << "message: " << text << "\n"; });
    lumetra::CardLink link(port, messages);
    link.trace = [](const char* direction, const std::string& bytes) {
        std::cout << direction << " " << Printable(bytes) << "\n";
    };
    // The device path is printed only when the port number falls inside the map's range; the open
    // is attempted either way.
    if (portNumber >= 1 && portNumber <= ports.Count())
        std::cout << "port: " << CPortMap::DisplayName(portNumber) << " = " << ports.DevicePath(portNumber) << "\n";
    link.OpenPort(portNumber);

    lumetra::CLog modificationLog;
    modificationLog.OpenDailyCsv("WaveModifylog");
    lumetra::SaveContext save{data, gate, messages, modificationLog};
    save.languageType = lumetra::CurrentLanguageType();
    lumetra::DownloadContext context{save, link};
    context.setDownloadCaption = [](const std::string& caption) { std::cout << "button 1032: " << caption << "\n"; };
    lumetra::WindowFields fields = lumetra::FieldsFromWave(data, wave);
    lumetra::DownloadOutcome outcome = lumetra::DownloadCurrentWaveform(context, fields);
    // The port is closed and the active record cleared whatever the outcome, before the exit
    // status is chosen.
    port.Close(portNumber);
    lumetra::SetActiveRecord(nullptr);
    if (outcome == lumetra::DownloadOutcome::Activated) {
        std::cout << "waveform " << wave << " downloaded and activated\n";
        return 0;
    }
    std::cout << "waveform " << wave << " was not downloaded\n";
    return 1;
}

} // namespace lumetracli
