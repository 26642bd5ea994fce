// `lumetra-collector query`: the fleet's questions answered from PostgreSQL.
#pragma once

#include "settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fleet {

// Runs "query WHAT [options]" (`args` after "query") and prints the answer.
// Returns the exit status: 0, 1 for bad options, 2 when the database cannot
// answer.
int RunQuery(const DatabaseSettings& database, const std::vector<std::string>& args);

const char* QueryHelp();

// A time option: "now", "-30m" / "-2h" / "-7d" (before now), RFC 3339 with an
// offset, or ISO 8601 local time ("2026-12-01T14:03", seconds optional, or a
// date alone). False when it is none of these.
bool ParseTimeOption(const std::string& text, std::int64_t nowMs, std::int64_t& ms);

// Milliseconds since 1970 as local time with its offset
// ("2026-12-01T14:03:07.412+01:00").
std::string FormatLocalTime(std::int64_t ms);

} // namespace fleet
