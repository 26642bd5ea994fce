// One event of the production record as the readers see it, its kinds and
// times, and the three ways it is printed: a JSON object (the same one
// "--format json" prints and a station publishes), a CSV row and a table
// line.
#pragma once

#include "log.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra {

// Stored as these numbers; never renumber.
enum class RecordKind { Save = 1, Download = 2, Emission = 3, Login = 4, Settings = 5 };
inline constexpr int kRecordKindCount = 5;

std::string_view KindName(RecordKind kind); // "save", "download", …
std::optional<RecordKind> ParseKind(std::string_view name);

// Who saw an emission. Stored as these numbers.
enum class EmissionSource { Detection = 1, PowerMonitor = 2, Cli = 3 };
std::string_view SourceName(EmissionSource source); // "detection", "power-monitor", "lumetra-cli"

// Outcomes as stored.
namespace outcome {
inline constexpr std::string_view kSaved = "saved";
inline constexpr std::string_view kActivated = "activated";       // written, echo verified, activated
inline constexpr std::string_view kNotActivated = "not-activated"; // echo verified, no acknowledgement
inline constexpr std::string_view kEchoDiffers = "echo-differs";
inline constexpr std::string_view kWriteFailed = "write-failed";   // select, send or echo did not complete
inline constexpr std::string_view kNoCard = "no-card";
inline constexpr std::string_view kOldCard = "old-card";           // too old for the wobble link
inline constexpr std::string_view kEmitting = "emitting";
inline constexpr std::string_view kNotEncoded = "not-encoded";
inline constexpr std::string_view kLoggedIn = "logged-in";
inline constexpr std::string_view kLoggedOff = "logged-off";
inline constexpr std::string_view kLoginFailed = "failed";
inline constexpr std::string_view kChanged = "changed";
inline constexpr std::string_view kSampled = "sampled";
inline constexpr std::string_view kCounted = "counted"; // an emission the poll did not sample
} // namespace outcome

// ---- times ----------------------------------------------------------------
// Events carry the station's local time as milliseconds counted as if local
// time were UTC: ordered, exact, and printed back as the operator saw it.

std::int64_t LocalMs(const LocalTime& t);
LocalTime FromLocalMs(std::int64_t ms);
// "2026-12-01T14:03:05.123"
std::string IsoTime(std::int64_t localMs);
// The offset of local time from UTC at that moment, in minutes, by the
// machine's time zone.
int UtcOffsetMinutes(const LocalTime& t);

// ISO 8601 local time: "2026-12-01", "2026-12-01T14:03", "…T14:03:05",
// "…T14:03:05.123" (a blank for "T" is taken too). `start` is its first
// millisecond and `length` the span it names (a day, a minute, a second, a
// millisecond). False for anything else, such as a 31 April.
bool ParseIsoTime(std::string_view text, std::int64_t& start, std::int64_t& length);

// ---- one event ------------------------------------------------------------

struct RecordEvent {
    std::int64_t seq = 0; // the station's sequence number
    std::int64_t time = 0; // local ms
    int utcOffset = 0;     // minutes
    RecordKind kind = RecordKind::Save;
    std::string station;
    std::string user;
    std::optional<int> wave;
    std::optional<int> revision; // per waveform, from 1
    std::string revisionSha256;  // of the revision's content
    std::string outcome;
    // emission
    std::optional<double> peakW;      // the card's power while it was sampled
    std::optional<double> durationMs; // the card's counter
    std::optional<double> laserPeakW; // "RPP"/"ROP" while it ran
    std::optional<bool> sampled;
    std::optional<EmissionSource> source;
    // download
    std::string recordSha256; // of the 256 record bytes sent
    std::string cardVersion;
    std::string stage; // where a download stopped
    // settings
    std::string subject;
    std::string oldValue;
    std::string newValue;
};

// The outcome as printed: an emission's is "sampled" or "counted".
std::string OutcomeText(const RecordEvent& e);

// One JSON object without line end: "seq", "time", "utc_offset_min", "kind",
// "station", "user", "wave", "revision", "revision_sha256", "outcome", then
// the kind's own members (a download's "record_sha256", "card_version",
// "stage"; an emission's "peak_w", "duration_ms", "laser_peak_w",
// "sampled", "source"; a setting's "subject", "old", "new"). Unknown values
// are null.
std::string EventJson(const RecordEvent& e);
std::string JsonString(std::string_view text);

std::string EventCsvHeader();
std::string EventCsvRow(const RecordEvent& e);

std::string EventTableHeader();
std::string EventTableLine(const RecordEvent& e);
// The kind's own values in words, as the table's last column shows them.
std::string EventDetails(const RecordEvent& e);

} // namespace lumetra
