// One record of a station's production record as the fleet carries it: a
// versioned JSON envelope published to "<prefix>/<station>/<kind>". The
// station builds its messages here and the collector checks them here, so
// both sides follow one set of rules (docs/fleet-messages.md).
//
// No Qt, no Lumetra: the station and the collector both link this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fleet {

// The envelope version this code writes and the newest it reads.
inline constexpr int kSchemaVersion = 1;
// A record is a few hundred bytes; anything near this limit is not one.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxStationBytes = 64;
inline constexpr std::size_t kMaxPrefixBytes = 128;
// Strings of the event (user, outcome, …) and JSON nesting.
inline constexpr std::size_t kMaxTextBytes = 1024;
inline constexpr int kMaxJsonDepth = 16;
// The waveform card's slots.
inline constexpr int kWaveCount = 32;

// Results of the checks; 0 is a good message.
enum MessageResult : int {
    kMessageOk = 0,
    kMessageTooLarge = 1,
    kMessageBadTopic = 2,
    kMessageBadJson = 3,
    kMessageBadField = 4,
    kMessageFutureSchema = 5,
    kMessageStationMismatch = 6,
    kMessageKindMismatch = 7,
};

// Short name of a result for logs ("too large", "bad field", …).
const char* MessageResultName(int result);

// A checked message. The typed fields are copies of the event's fields for
// the collector's columns; `event` is the event object as compact JSON.
struct FleetMessage {
    int schema = 0;
    std::string station;
    std::int64_t seq = 0;
    std::string kind;
    std::string time;       // as sent (RFC 3339 with an offset)
    std::int64_t timeMs = 0; // the same instant, milliseconds since 1970 UTC
    std::string event;

    std::optional<std::string> user;
    std::optional<int> wave;
    std::optional<std::int64_t> revision;
    std::string outcome;
    std::optional<std::string> recordSha256; // download
    std::optional<double> peakW;             // emission
    std::optional<double> durationMs;        // emission
    std::optional<bool> sampled;             // emission
};

// The kinds of schema 1: save, download, emission, login, settings.
bool IsKnownKind(std::string_view kind);

// A station name is 1 … 64 bytes of UTF-8 without '/', '+', '#', control
// characters or a leading '$' (it is one topic level).
bool IsValidStationName(std::string_view station);

// A topic prefix is one or more topic levels without wildcards, empty
// levels or a leading '$' ("lumetra", "plant-2/lumetra"). False with `error`.
bool CheckTopicPrefix(std::string_view prefix, std::string& error);

// "<prefix>/<station>/<kind>".
std::string TopicFor(std::string_view prefix, std::string_view station, std::string_view kind);

// The subscription that takes every station's records: "<prefix>/#", or
// "$share/<group>/<prefix>/#" for collectors sharing the load.
std::string SubscriptionFor(std::string_view prefix, std::string_view shareGroup);

// Splits a topic into its station and kind. False when it is not
// "<prefix>/<station>/<kind>" with a valid station name.
bool SplitTopic(std::string_view prefix, std::string_view topic, std::string& station, std::string& kind);

// Milliseconds since 1970 UTC as "2026-12-01T13:03:07.412Z".
std::string FormatUtcTime(std::int64_t ms);
// RFC 3339 with a mandatory offset ("…Z" or "…+01:00"), seconds required,
// fraction optional; years 1970 … 9999. False when the text is not one.
bool ParseRfc3339(std::string_view text, std::int64_t& ms);

// Builds the message of one record: `eventJson` is the record's line of
// `lumetra-cli history --format json`; its kind and station become the
// envelope's, and `timeMs` (the record's instant) its time. The result passes
// CheckMessage; on failure `error` says why and nothing is built.
int BuildMessage(std::string_view station, std::int64_t seq, std::int64_t timeMs, std::string_view eventJson,
                 std::string& message, std::string& error);

// Checks a received message against its topic: the size, the JSON, the
// schema version (a newer one is refused), every field's type and range, and
// that the topic's station and kind are the message's. On failure `error`
// names the first fault found.
int CheckMessage(std::string_view prefix, std::string_view topic, std::string_view payload,
                 FleetMessage& message, std::string& error);

} // namespace fleet
