// The command line of lw-card-sim.
#pragma once

#include "cardmodel.h"
#include "laser.h"

#include <string>
#include <vector>

namespace cardsim {

struct SimOptions {
    CardOptions card;
    bool pace = false;         // every byte takes its 9600-baud time on the line
    std::string link;          // symlink to the pseudo-terminal, made at start
    std::string dumpDir;       // slotN.hex for every activated record
    std::string loadDir;       // slotN.hex files activated at start
    bool printOnExit = false;  // "slotN HEX" lines on stdout when the program ends
    bool quitOnStdinEof = false;
    bool verbose = false;      // every frame on stderr
    int laserPort = -1;        // -1: no laser; 0: a free port
    std::set<LaserFault> laserFaults;
    bool help = false;
};

// Fills `out` from the arguments (without the program name). On a bad
// argument returns false and says why in `error`.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& out, std::string& error);

extern const char* const kSimUsage;

} // namespace cardsim
