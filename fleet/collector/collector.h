// lumetra-collector's run: messages from the broker, checked, stored in
// PostgreSQL one batch per transaction, acknowledged after the commit.
#pragma once

#include "settings.h"

namespace fleet {

// Runs until SIGINT or SIGTERM. Returns the process's exit status: 0 after a
// stop, 1 for settings the broker or the database can never accept (a CA
// file that cannot be read, a database of a newer schema).
int RunCollector(const CollectorSettings& settings);

} // namespace fleet
