// lw-card-sim: the waveform card and its wobble head on a pseudo-terminal.
#include "cardline.h"
#include "simoptions.h"

#include <cstdio>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    cardsim::SimOptions options;
    std::string error;
    // A bad argument prints the reason and the usage on stderr and exits with status 2.
    if (!cardsim::ParseSimOptions(args, options, error)) {
        std::fprintf(stderr, "lw-card-sim: %s\n%s", error.c_str(), cardsim::kSimUsage);
        return 2;
    }
    if (options.help) {
        std::fputs(cardsim::kSimUsage, stdout);
        return 0;
    }
    // The card model is built from the card options, and RunCardLine's result becomes the exit
    // status.
    cardsim::CardModel model(options.card);
    return cardsim::RunCardLine(model, options);
}
