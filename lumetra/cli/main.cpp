#include "commands.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

void Usage(std::ostream& out)
{
    out << "usage: lumetra-cli COMMAND [options]\n"
           "       lumetra-cli --version\n"
           "\n"
           "Without --dir the installed lumetra-cli works in /var/lib/lumetra, as Lumetra does.\n"
           "\n"
           "commands:\n"
           "  check --dir FOLDER   load a program folder as Lumetra's start-up does (creating what\n"
           "                       is missing) and print its settings and its 32 waveforms\n"
           "  encode --dir FOLDER --wave N\n"
           "                       print waveform N's 256-byte card record as 512 hex digits\n"
           "  download --dir FOLDER --wave N [--device PATH]\n"
           "                       save waveform N and download it to the card as button\n"
           "                       \"3-下载波形\" does, printing the line traffic and the outcome;\n"
           "                       the port is \"COMPORT\"/\"Port\" of system.ini unless a device is given\n"
           "  monitor --dir FOLDER [--device PATH] [--laser HOST:PORT] [--count N]\n"
           "                       watch the card as \"动态检测\" does (status and counters every 50 ms)\n"
           "                       and print one line per emission: time, waveform, peak power\n"
           "                       (W, of the folder's maximum power) and duration; with --laser\n"
           "                       also the laser's peak from \"ROP\"/\"RPP\". Runs until Ctrl+C\n"
           "                       or SIGTERM, or until N emissions were seen\n"
           "  history --dir FOLDER [--since TIME] [--until TIME] [--kind KIND] [--wave N]\n"
           "          [--user NAME] [--format table|csv|json]\n"
           "                       print the production record's events in time order; KIND is\n"
           "                       save, download, emission, login or settings; json prints one\n"
           "                       object a line\n"
           "  trace --dir FOLDER --wave N --at TIME\n"
           "                       which revision this station's downloads had put on the card's\n"
           "                       slot N at that time, who downloaded it and how many emissions\n"
           "                       it made until the next download\n"
           "  record check --dir FOLDER\n"
           "                       check the production record (integrity, version); exits 1 on a\n"
           "                       fault\n"
           "                       TIME is local time, 2026-12-01T14:03[:05[.123]] or 2026-12-01,\n"
           "                       or now; --until includes the minute (or day) it names\n"
#ifdef LUMETRA_CLI_FLEET
           "  fleet --dir FOLDER [--until-empty SECONDS]\n"
           "                       report the production record to the fleet's broker as set in\n"
           "                       the FLEET section of system.ini (monitor does too while it\n"
           "                       runs) until Ctrl+C, or until nothing is queued; exits 1 when\n"
           "                       events are still queued after SECONDS\n"
#endif
#ifdef LUMETRA_CLI_PREVIEW
           "  preview --dir FOLDER --wave N --png FILE [--size WxH]\n"
           "                       draw waveform N's preview (default 800x400) into a PNG file and\n"
           "                       print its pulse width, frequency limit and energy\n"
#endif
        ;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        Usage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        std::cout << "lumetra-cli " << LUMETRA_VERSION << "\n";
        return 0;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "check")
        return lumetracli::RunCheck(args);
    if (command == "encode")
        return lumetracli::RunEncode(args);
    if (command == "download")
        return lumetracli::RunDownload(args);
    if (command == "monitor")
        return lumetracli::RunMonitor(args);
    if (command == "history")
        return lumetracli::RunHistory(args);
    if (command == "trace")
        return lumetracli::RunTrace(args);
    if (command == "record")
        return lumetracli::RunRecord(args);
#ifdef LUMETRA_CLI_FLEET
    if (command == "fleet")
        return lumetracli::RunFleet(args);
#endif
#ifdef LUMETRA_CLI_PREVIEW
    if (command == "preview")
        return lumetracli::RunPreview(args);
#endif
    std::cerr << "lumetra-cli: unknown command \"" << command << "\"\n";
    Usage(std::cerr);
    return 2;
}
