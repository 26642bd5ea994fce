/*
 * Entry point of lumetra-cli. It takes the first argument as the command, removes it, and passes
 * the remaining arguments to the matching Run function, whose return value becomes the exit
 * status. With no arguments it prints the usage to stderr and exits 2; a help word prints the
 * usage to stdout and exits 0. An unknown command prints an error and the usage to stderr and
 * exits 2. The fleet and preview commands are dispatched only when their build macros are defined.
 */
#include "commands.h"
#include "options.h"

#include "log.h"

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
           "commands:\n";
    // fleet and preview are listed even in builds without them; CommandUsage then returns an empty
    // string, so nothing is printed for them.
    for (const char* command :
         {"check", "encode", "download", "monitor", "history", "trace", "record", "fleet", "preview"})
        out << lumetracli::CommandUsage(command);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only the first argument is tested here, so "lumetra-cli history --help" reaches the command,
    // whose own HelpAsked handles it.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        Usage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        std::cout << "lumetra-cli " << LUMETRA_VERSION << "\n";
        return 0;
    }
    std::string command = args[0];
    // The command word is removed so each Run function sees only its own options.
    args.erase(args.begin());
    // A log row that could not be written (the download's revision records)
    // is said once, and again when the logs are written after it.
    lumetra::SetLogNoticeHandler(
        [](const lumetra::LogNotice& notice) { std::cerr << "message: " << lumetra::LogNoticeText(notice) << "\n"; });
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
    // Reached for any word not matched above, including fleet and preview in builds that lack
    // them.
    std::cerr << "lumetra-cli: unknown command \"" << command << "\"\n";
    Usage(std::cerr);
    return 2;
}
