// Puts a CardModel on a pseudo-terminal: bytes from the terminal go into the
// model, its answers go back, optionally at the pace of a 9600-baud line.
#pragma once

#include "cardmodel.h"
#include "simoptions.h"

#include <chrono>

namespace cardsim {

// 10 bits (start, 8 data, stop) at 9600 baud.
constexpr std::chrono::nanoseconds kByteTime{1041667};
// A record or frame cut off for this long is dropped, so the next exchange
// starts clean.
constexpr std::chrono::milliseconds kLineIdle{1000};

// Runs until SIGINT, SIGTERM or SIGHUP (or the end of stdin, when asked).
// Returns the process exit code.
int RunCardLine(CardModel& model, const SimOptions& options);

} // namespace cardsim
