// The message schema: what a station builds is what the collector accepts,
// and every malformed, forged or foreign message is refused with its reason.
#include "fleetmessage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace fleet;

const std::string kEmission =
    R"({"time":"2026-12-01T14:03:07","kind":"emission","station":"ST-01","user":"操作员","wave":7,"revision":12,)"
    R"("outcome":"sampled","peak_w":148.5,"duration_ms":1300,"sampled":true})";
const std::string kDownload =
    R"({"time":"2026-12-01T14:01:00","kind":"download","station":"ST-01","user":"管理员","wave":7,"revision":12,)"
    R"("outcome":"activated","record_sha256":")" + std::string(64, 'a') + R"("})";
const std::string kLogin =
    R"({"time":"2026-12-01T08:00:00","kind":"login","station":"ST-01","user":"管理员","wave":null,"revision":null,)"
    R"("outcome":"logged in"})";

// 2026-12-01T13:03:07.412Z
constexpr std::int64_t kTime = 1796130187412;

std::string Envelope(const std::string& fields, const std::string& event = kEmission)
{
    return "{" + fields + R"(,"event":)" + event + "}";
}

const std::string kGoodFields =
    R"("schema":1,"station":"ST-01","seq":42,"kind":"emission","time":"2026-12-01T13:03:07.412Z")";

// Round trip for each kind: BuildMessage wraps the event with station, sequence and time, and
// CheckMessage must hand back the same values. The prefix here is "plant/lumetra", so the topic
// has two levels before the station.
TEST(FleetMessage, BuiltMessagesPassTheCollectorsCheck)
{
    for (const std::string& event : {kEmission, kDownload, kLogin}) {
        std::string message, error;
        ASSERT_EQ(BuildMessage("ST-01", 42, kTime, event, message, error), kMessageOk) << error;
        FleetMessage m;
        // Picks the topic's kind level by comparing the event text with the three constants, which
        // differ from one another.
        std::string kind = event == kEmission ? "emission" : event == kDownload ? "download" : "login";
        ASSERT_EQ(CheckMessage("plant/lumetra", "plant/lumetra/ST-01/" + kind, message, m, error), kMessageOk)
            << error << "\n" << message;
        EXPECT_EQ(m.schema, kSchemaVersion);
        EXPECT_EQ(m.station, "ST-01");
        EXPECT_EQ(m.seq, 42);
        EXPECT_EQ(m.kind, kind);
        // The envelope time is kTime written in UTC with milliseconds. It is not the event's own
        // time, which has no offset.
        EXPECT_EQ(m.time, "2026-12-01T13:03:07.412Z");
        EXPECT_EQ(m.timeMs, kTime);
        // The user comes from the event body, since the envelope fields carry no user.
        EXPECT_EQ(m.user, event == kEmission ? "操作员" : "管理员");
    }
    // Second pass, under a one-level prefix, reads the emission-only fields that the loop above
    // does not check.
    std::string message, error;
    ASSERT_EQ(BuildMessage("ST-01", 42, kTime, kEmission, message, error), kMessageOk);
    FleetMessage m;
    ASSERT_EQ(CheckMessage("lumetra", "lumetra/ST-01/emission", message, m, error), kMessageOk);
    EXPECT_EQ(m.wave, 7);
    EXPECT_EQ(m.revision, 12);
    // An exact comparison is sound here because 148.5 is exactly representable as a double.
    EXPECT_EQ(m.peakW, 148.5);
    EXPECT_EQ(m.durationMs, 1300);
    EXPECT_EQ(m.sampled, true);
    EXPECT_EQ(m.outcome, "sampled");
    // The event is kept as the station wrote it, field order included.
    EXPECT_EQ(m.event, kEmission);
}

// Each case is one that CheckMessage would refuse, so the station must refuse it before sending:
// the same result code, an error text, and no output.
TEST(FleetMessage, BuildRefusesWhatTheCollectorWouldDrop)
{
    // `what` labels a failing case and `result` is the expected return code. The event text may be
    // invalid on purpose.
    struct Case {
        const char* what;
        std::string station;
        std::int64_t seq;
        std::string event;
        int result;
    } cases[] = {
        {"not JSON", "ST-01", 1, "{\"time\":", kMessageBadJson},
        {"another station's event", "ST-02", 1, kEmission, kMessageStationMismatch},
        {"sequence 0", "ST-01", 0, kEmission, kMessageBadField},
        {"negative sequence", "ST-01", -5, kEmission, kMessageBadField},
        {"station with a slash", "ST/01", 1, kEmission, kMessageBadField},
        {"unknown kind", "ST-01", 1,
         R"({"time":"t","kind":"reboot","station":"ST-01","outcome":"x"})", kMessageBadField},
        {"emission without sampled", "ST-01", 1,
         R"({"time":"t","kind":"emission","station":"ST-01","wave":1,"outcome":"x"})", kMessageBadField},
    };
    for (const auto& c : cases) {
        std::string message = "unchanged", error;
        EXPECT_EQ(BuildMessage(c.station, c.seq, kTime, c.event, message, error), c.result) << c.what;
        // On refusal the output string keeps its earlier value, so nothing half-built is left for
        // a caller to publish.
        EXPECT_EQ(message, "unchanged") << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// One case per fault, each expecting the return code that names it. Every refusal must also fill
// `error`, while accepted messages may leave it empty.
TEST(FleetMessage, CheckNamesEachFault)
{
    // Returns kEmission with the first occurrence of `replace` swapped for `with`. If the text is
    // absent, find gives npos and std::string::replace throws out_of_range, so the search text
    // must appear in kEmission.
    auto event = [](const std::string& replace, const std::string& with) {
        std::string e = kEmission;
        e.replace(e.find(replace), replace.size(), with);
        return e;
    };
    // Order matters in these cases: a payload one byte past kMaxMessageBytes is refused as too
    // large, even though its spaces are not JSON either. A schema of 2 gets its own code, while 0
    // or "1" as text is a bad field. 9223372036854775808 is 2^63, one past the int64 maximum. A
    // null peak_w is accepted as unknown, but text or a negative value is not. Unknown fields in
    // either the envelope or the event are kept.
    struct Case {
        const char* what;
        std::string topic;
        std::string payload;
        int result;
    } cases[] = {
        {"good", "lumetra/ST-01/emission", Envelope(kGoodFields), kMessageOk},
        {"too large", "lumetra/ST-01/emission", std::string(kMaxMessageBytes + 1, ' '), kMessageTooLarge},
        {"topic of another prefix", "other/ST-01/emission", Envelope(kGoodFields), kMessageBadTopic},
        {"topic with an extra level", "lumetra/ST-01/emission/x", Envelope(kGoodFields), kMessageBadTopic},
        {"topic without a kind", "lumetra/ST-01", Envelope(kGoodFields), kMessageBadTopic},
        {"invalid JSON", "lumetra/ST-01/emission", "{\"schema\":1,", kMessageBadJson},
        {"not an object", "lumetra/ST-01/emission", "[1,2,3]", kMessageBadJson},
        {"nested too deep", "lumetra/ST-01/emission", std::string(5000, '[') + std::string(5000, ']'),
         kMessageBadJson},
        {"invalid UTF-8", "lumetra/ST-01/emission", Envelope(kGoodFields, event("操作员", "\xff\xfe")),
         kMessageBadJson},
        {"schema from the future", "lumetra/ST-01/emission",
         Envelope(R"("schema":2,"station":"ST-01","seq":42,"kind":"emission","time":"2026-12-01T13:03:07Z")"),
         kMessageFutureSchema},
        {"schema 0", "lumetra/ST-01/emission",
         Envelope(R"("schema":0,"station":"ST-01","seq":42,"kind":"emission","time":"2026-12-01T13:03:07Z")"),
         kMessageBadField},
        {"schema as text", "lumetra/ST-01/emission",
         Envelope(R"("schema":"1","station":"ST-01","seq":42,"kind":"emission","time":"2026-12-01T13:03:07Z")"),
         kMessageBadField},
        {"forged station", "lumetra/ST-02/emission", Envelope(kGoodFields), kMessageStationMismatch},
        {"event of another station", "lumetra/ST-01/emission",
         Envelope(kGoodFields, event("\"station\":\"ST-01\"", "\"station\":\"ST-02\"")), kMessageStationMismatch},
        {"kind of another topic", "lumetra/ST-01/download", Envelope(kGoodFields), kMessageKindMismatch},
        {"event of another kind", "lumetra/ST-01/emission",
         Envelope(kGoodFields, event("\"kind\":\"emission\"", "\"kind\":\"save\"")), kMessageKindMismatch},
        {"sequence 0", "lumetra/ST-01/emission",
         Envelope(R"("schema":1,"station":"ST-01","seq":0,"kind":"emission","time":"2026-12-01T13:03:07Z")"),
         kMessageBadField},
        {"sequence as a fraction", "lumetra/ST-01/emission",
         Envelope(R"("schema":1,"station":"ST-01","seq":4.5,"kind":"emission","time":"2026-12-01T13:03:07Z")"),
         kMessageBadField},
        {"sequence past 63 bits", "lumetra/ST-01/emission",
         Envelope(R"("schema":1,"station":"ST-01","seq":9223372036854775808,"kind":"emission","time":"2026-12-01T13:03:07Z")"),
         kMessageBadField},
        {"time without an offset", "lumetra/ST-01/emission",
         Envelope(R"("schema":1,"station":"ST-01","seq":1,"kind":"emission","time":"2026-12-01T13:03:07")"),
         kMessageBadField},
        {"30 February", "lumetra/ST-01/emission",
         Envelope(R"("schema":1,"station":"ST-01","seq":1,"kind":"emission","time":"2026-02-30T13:03:07Z")"),
         kMessageBadField},
        {"no event", "lumetra/ST-01/emission", "{" + kGoodFields + "}", kMessageBadField},
        {"wave 32", "lumetra/ST-01/emission", Envelope(kGoodFields, event("\"wave\":7", "\"wave\":32")),
         kMessageBadField},
        {"negative peak", "lumetra/ST-01/emission",
         Envelope(kGoodFields, event("\"peak_w\":148.5", "\"peak_w\":-1")), kMessageBadField},
        {"peak as text", "lumetra/ST-01/emission",
         Envelope(kGoodFields, event("\"peak_w\":148.5", "\"peak_w\":\"148\"")), kMessageBadField},
        {"peak unknown", "lumetra/ST-01/emission",
         Envelope(kGoodFields, event("\"peak_w\":148.5", "\"peak_w\":null")), kMessageOk},
        {"NUL in a text", "lumetra/ST-01/emission",
         Envelope(kGoodFields, event("操作员", "a\\u0000b")), kMessageBadField},
        {"NUL in an extra field", "lumetra/ST-01/emission",
         Envelope(kGoodFields, event("\"sampled\":true", "\"sampled\":true,\"note\":[\"\\u0000\"]")),
         kMessageBadField},
        {"extra fields are kept", "lumetra/ST-01/emission",
         Envelope(kGoodFields + R"(,"sender":"x")", event("\"sampled\":true", "\"sampled\":true,\"laser_w\":150")),
         kMessageOk},
    };
    for (const auto& c : cases) {
        FleetMessage m;
        std::string error;
        // The prefix is the single level "lumetra", so a topic must be exactly
        // prefix/station/kind.
        EXPECT_EQ(CheckMessage("lumetra", c.topic, c.payload, m, error), c.result) << c.what << ": " << error;
        if (c.result != kMessageOk) {
            EXPECT_FALSE(error.empty()) << c.what;
        }
    }
}

// The download hash must be exactly 64 lowercase hex digits: uppercase, 63 characters, or a
// non-hex 'g' each fail.
TEST(FleetMessage, DownloadHashIsLowerCaseHex)
{
    auto check = [](const std::string& hash) {
        std::string event = kDownload;
        // Swaps out the run of 64 'a' characters in kDownload. The new hash may be shorter, and
        // the event then shrinks with it.
        event.replace(event.find(std::string(64, 'a')), 64, hash);
        std::string message, error;
        return BuildMessage("ST-01", 3, kTime, event, message, error);
    };
    EXPECT_EQ(check(std::string(64, 'f')), kMessageOk);
    EXPECT_EQ(check(std::string(64, 'F')), kMessageBadField);
    EXPECT_EQ(check(std::string(63, 'a')), kMessageBadField);
    EXPECT_EQ(check(std::string(63, 'a') + "g"), kMessageBadField);
}

// TopicFor joins prefix, station and kind. SubscriptionFor appends "#" under the prefix. A
// non-empty group name turns it into an MQTT shared subscription, so collectors in one group
// divide the messages between them.
TEST(FleetMessage, TopicsAndNames)
{
    EXPECT_EQ(TopicFor("lumetra", "ST-01", "emission"), "lumetra/ST-01/emission");
    EXPECT_EQ(SubscriptionFor("lumetra", ""), "lumetra/#");
    EXPECT_EQ(SubscriptionFor("plant/lumetra", "collectors"), "$share/collectors/plant/lumetra/#");

    // Spaces and multibyte UTF-8 are allowed. Empty names, '/', '+', '#', a leading '$', tabs, 65
    // bytes and invalid UTF-8 bytes are refused.
    for (const char* good : {"ST-01", "焊接站 3", "a"})
        EXPECT_TRUE(IsValidStationName(good)) << good;
    for (const std::string& bad : {std::string(""), std::string("a/b"), std::string("a+"), std::string("#"),
                                  std::string("$SYS"), std::string("a\tb"), std::string(65, 'x'), std::string("\xc0\xaf")})
        EXPECT_FALSE(IsValidStationName(bad)) << bad;

    std::string error;
    // A prefix may span several levels, but no level may be empty, hold a wildcard or start with
    // '$'.
    for (const char* good : {"lumetra", "plant-2/lumetra"})
        EXPECT_TRUE(CheckTopicPrefix(good, error)) << good;
    for (const char* bad : {"", "/lumetra", "lumetra/", "a//b", "a/+/b", "lumetra/#", "$SYS"})
        EXPECT_FALSE(CheckTopicPrefix(bad, error)) << bad;

    std::string station, kind;
    // The prefix is matched as whole levels, so "plant/lumetrax" does not count as starting with
    // "plant/lumetra".
    EXPECT_TRUE(SplitTopic("plant/lumetra", "plant/lumetra/ST-01/save", station, kind));
    EXPECT_EQ(station, "ST-01");
    EXPECT_EQ(kind, "save");
    EXPECT_FALSE(SplitTopic("plant/lumetra", "plant/lumetrax/ST-01/save", station, kind));
}

// FormatUtcTime always writes three fraction digits and Z. ParseRfc3339 accepts any offset and
// lowercase t or z, and cuts digits past milliseconds (".4129" gives 412). It refuses impossible
// days, a missing offset or seconds, a space for T, times before the epoch, trailing text and an
// empty fraction.
TEST(FleetMessage, Times)
{
    EXPECT_EQ(FormatUtcTime(kTime), "2026-12-01T13:03:07.412Z");
    EXPECT_EQ(FormatUtcTime(0), "1970-01-01T00:00:00.000Z");
    std::int64_t ms = 0;
    struct Case {
        const char* text;
        std::int64_t ms; // -1: refused
    } cases[] = {
        {"2026-12-01T13:03:07.412Z", kTime},
        {"2026-12-01T14:03:07.412+01:00", kTime},
        {"2026-12-01T08:03:07.412-05:00", kTime},
        {"2026-12-01t13:03:07.4129z", kTime},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", -1},
        {"2026-12-01T13:03:07", -1},
        {"2026-12-01 13:03:07Z", -1},
        {"2026-12-01T13:03Z", -1},
        {"2026-13-01T13:03:07Z", -1},
        {"1969-12-31T23:59:59Z", -1},
        {"2026-12-01T13:03:07Z trailing", -1},
        {"2026-12-01T13:03:07.Z", -1},
    };
    // A refused text must still return false, and `ms` is checked only when parsing succeeds.
    for (const auto& c : cases) {
        bool ok = ParseRfc3339(c.text, ms);
        EXPECT_EQ(ok, c.ms != -1) << c.text;
        if (ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

} // namespace
