/*
 * Turns the command-line arguments into SimOptions in one pass, left to right, and holds the usage
 * text shown on errors and for --help. Options that need a value take the next argument; numbers
 * go through TakeNumber with a range per option, and fault lists through TakeFaults. The first bad
 * argument stops the parse with a message in error, leaving out partly filled.
 */
#include "simoptions.h"

namespace cardsim {

// Printed by main after a parse error and for --help.
const char* const kSimUsage =
    "usage: lw-card-sim [options]\n"
    "Simulates the welding machine: the waveform card and its wobble head on a\n"
    "pseudo-terminal, and the IPG laser's command interface on a loopback TCP\n"
    "port. The first line on stdout is the terminal's path; with --laser-port a\n"
    "second line \"laser-port N\" names the laser's port.\n"
    "\n"
    "The card plays the activated waveform of its selected slot when triggered\n"
    "(periodically, or by hand: SIGUSR1, or the line \"trigger\" on stdin).\n"
    "Other stdin lines: \"select N\" selects waveform N as the machine's inputs\n"
    "would, \"alarm\" raises the laser alarm (frame \"10\" clears it).\n"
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
    "  --load-dir DIR         activate DIR/slotN.hex at start (what --dump-dir\n"
    "                         wrote), so the card keeps its waveforms\n"
    "  --print-on-exit        print \"slotN HEX\" for every activated record at exit\n"
    "  --quit-on-stdin-eof    end when stdin closes\n"
    "  --trigger-every MS     trigger the selected waveform every MS ms\n"
    "  --hold-after-version MS  no periodic trigger for MS ms after a version\n"
    "                         query, so a download does not find the card busy\n"
    "  --max-emission MS      longest emission (default 10000); a waveform that\n"
    "                         loops forever is cut there\n"
    "  --preload-example      waveform 0 holds the demo's example from the start\n"
    "  --laser-type TYPE      ylr (10 V, default) or ylr-k (4 V)\n"
    "  --laser-alarm          the laser starts in alarm\n"
    "  --laser-port N         serve the laser on 127.0.0.1:N (0: a free port)\n"
    "  --laser-max-power W    laser power at full level (default 500)\n"
    "  --laser-fault NAME     the laser misbehaves: silent, no-cr, garbage,\n"
    "                         close, long (answers above 1024 bytes)\n"
    "  --verbose              log every frame and emission on stderr\n"
    "  --help                 this text\n";

namespace {

// Splits at commas and adds each name's Fault: "a,b" gives a and b, and a doubled or trailing
// comma hands an empty name to ParseFault. Names added before a rejected one stay in the set.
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

// Only plain digits, no sign or space, and at most nine so std::stol cannot overflow even a 32-bit
// long; both bounds are inclusive.
bool TakeNumber(const std::string& text, long low, long high, long& out)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stol(text);
    return out >= low && out <= high;
}

} // namespace

bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& out, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and moves i past it whatever it is, so "--link --pace" makes
        // "--pace" the link path.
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
            // Only the length is checked; any two characters pass.
            if (v.size() != 2) {
                error = a + " takes two characters";
                return false;
            }
            (a == "--card-version" ? out.card.cardVersion : out.card.headVersion) = v;
        } else if (a == "--no-head") {
            out.card.head = false;
        } else if (a == "--fault") {
            // Each --fault adds to the set, so repeated options and comma lists combine, while the
            // other value options keep their last value.
            if (!value(v) || !TakeFaults(v, out.card.faults, error))
                return false;
        } else if (a == "--pace") {
            out.pace = true;
        } else if (a == "--dump-dir") {
            if (!value(out.dumpDir))
                return false;
        } else if (a == "--load-dir") {
            if (!value(out.loadDir))
                return false;
        } else if (a == "--print-on-exit") {
            out.printOnExit = true;
        } else if (a == "--quit-on-stdin-eof") {
            out.quitOnStdinEof = true;
        } else if (a == "--trigger-every" || a == "--hold-after-version" || a == "--max-emission") {
            long ms = 0;
            if (!value(v))
                return false;
            // --trigger-every starts at 1 ms because 0 means no periodic trigger; all three stop
            // at 86400000 ms, one day.
            if (!TakeNumber(v, a == "--trigger-every" ? 1 : 0, 86400000, ms)) {
                error = a + " takes milliseconds";
                return false;
            }
            // One assignment through the chosen reference stores the value in the field this
            // option names.
            auto& m = out.card.machine;
            (a == "--trigger-every" ? m.triggerEvery : a == "--max-emission" ? m.maxEmission : m.holdAfterVersion) =
                std::chrono::milliseconds(ms);
        } else if (a == "--preload-example") {
            out.card.preloadExample = true;
        } else if (a == "--laser-type") {
            if (!value(v))
                return false;
            if (!ParseLaserType(v, out.card.machine.laserType)) {
                error = "unknown laser type '" + v + "'";
                return false;
            }
        } else if (a == "--laser-alarm") {
            out.card.machine.alarm = true;
        } else if (a == "--laser-port") {
            long port = 0;
            if (!value(v))
                return false;
            // 0 asks for a free port; the default -1, no laser, cannot be given here because
            // TakeNumber refuses a sign.
            if (!TakeNumber(v, 0, 65535, port)) {
                error = "--laser-port takes a port number";
                return false;
            }
            out.laserPort = static_cast<int>(port);
        } else if (a == "--laser-max-power") {
            long watts = 0;
            if (!value(v))
                return false;
            if (!TakeNumber(v, 1, 1000000, watts)) {
                error = "--laser-max-power takes watts";
                return false;
            }
            // Whole watts from 1 up, stored as a double for the power arithmetic.
            out.card.machine.laserMaxPower = static_cast<double>(watts);
        } else if (a == "--laser-fault") {
            LaserFault f;
            if (!value(v))
                return false;
            if (!ParseLaserFault(v, f)) {
                error = "unknown laser fault '" + v + "'";
                return false;
            }
            // One name per option, with no comma list, accumulating like --fault.
            out.laserFaults.insert(f);
        } else if (a == "--verbose") {
            out.verbose = true;
        } else if (a == "--help" || a == "-h") {
            // Only sets the flag; parsing goes on, so a later bad argument still fails.
            out.help = true;
        } else {
            // Anything unrecognised, including a bare positional argument, ends the parse.
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    return true;
}

} // namespace cardsim
