#include "simoptions.h"

namespace cardsim {

const char* const kSimUsage =
    "usage: lw-card-sim [options]\n"
    "Simulates the waveform card and its wobble head on a pseudo-terminal.\n"
    "The first line on stdout is the terminal's path.\n"
    "\n"
    "  --link PATH            also make PATH a symlink to the terminal\n"
    "  --card-version XY      version the card reports (default 5C; 5A is an old card)\n"
    "  --head-version XY      version the wobble head reports (default 10)\n"
    "  --no-head              no wobble head on the line\n"
    "  --fault NAME           misbehave; repeat or separate with commas:\n"
    "                           silent, short, wrong-code, bad-echo,\n"
    "                           activate-retry, emitting,\n"
    "                           no-activate\n"
    "  --pace                 send and take bytes at the 9600-baud line rate\n"
    "  --dump-dir DIR         write DIR/slotN.hex whenever waveform N is activated\n"
    "  --print-on-exit        print \"slotN HEX\" for every activated record at exit\n"
    "  --quit-on-stdin-eof    end when stdin closes\n"
    "  --verbose              log every frame on stderr\n"
    "  --help                 this text\n";

namespace {

bool TakeFaults(const std::string& list, std::set<Fault>& faults, std::string& error)
{
    std::size_t from = 0;
    for (;;) {
        std::size_t comma = list.find(',', from);
        std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        Fault f;
        if (!ParseFault(name, f)) {
            error = "unknown fault '" + name + "'";
            return false;
        }
        faults.insert(f);
        if (comma == std::string::npos)
            return true;
        from = comma + 1;
    }
}

} // namespace

bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& out, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        std::string v;
        if (a == "--link") {
            if (!value(out.link))
                return false;
        } else if (a == "--card-version" || a == "--head-version") {
            if (!value(v))
                return false;
            if (v.size() != 2) {
                error = a + " takes two characters";
                return false;
            }
            (a == "--card-version" ? out.card.cardVersion : out.card.headVersion) = v;
        } else if (a == "--no-head") {
            out.card.head = false;
        } else if (a == "--fault") {
            if (!value(v) || !TakeFaults(v, out.card.faults, error))
                return false;
        } else if (a == "--pace") {
            out.pace = true;
        } else if (a == "--dump-dir") {
            if (!value(out.dumpDir))
                return false;
        } else if (a == "--print-on-exit") {
            out.printOnExit = true;
        } else if (a == "--quit-on-stdin-eof") {
            out.quitOnStdinEof = true;
        } else if (a == "--verbose") {
            out.verbose = true;
        } else if (a == "--help" || a == "-h") {
            out.help = true;
        } else {
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    return true;
}

} // namespace cardsim
