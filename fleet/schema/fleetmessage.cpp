/*
 * Builds and checks fleet messages: a JSON envelope of schema, station, seq, kind, time and an
 * event object, published on a "<prefix>/<station>/<kind>" topic. CheckMessage runs its gates in a
 * fixed order (size, topic, nesting depth and JSON syntax, NUL characters, each envelope field,
 * then CheckEvent for the kind's fields) and returns the first failure's MessageResult with a text
 * in `error`. BuildMessage wraps a station's event in an envelope and runs it through CheckMessage
 * before handing it out, so the sender refuses whatever the receiver would drop. The date helpers
 * convert between civil dates and day counts with integer arithmetic alone.
 */
#include "fleetmessage.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace fleet {

namespace {

using Json = nlohmann::ordered_json;

// The kinds IsKnownKind accepts. CheckEvent adds rules only for download and emission; the other
// kinds need only the common event fields.
constexpr std::string_view kKinds[] = {"save", "download", "emission", "login", "settings"};

// Stores the text and returns false, so a check can fail in a single return statement.
bool Fail(std::string& error, std::string text)
{
    error = std::move(text);
    return false;
}

// Nesting depth of a JSON text, counted before parsing so that a payload of
// ten thousand brackets never reaches a recursive walk.
bool DepthWithin(std::string_view text, int limit)
{
    // Brackets inside JSON strings do not count. A quote sets inString and an unescaped quote
    // clears it, while a backslash makes the next character inert, so "\"[" opens nothing. A
    // closing bracket lowers depth with no floor, and the parser refuses unbalanced text. Example:
    // with limit 16, the seventeenth "[" in a row fails before any parse happens.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

bool ParseObject(std::string_view text, Json& value, std::string& error)
{
    // Depth is checked before parsing because the parser recurses once per nesting level.
    if (!DepthWithin(text, kMaxJsonDepth))
        return Fail(error, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    try {
        // ordered_json keeps members in the order received, so a later dump() writes the event
        // back in its sent order.
        value = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return Fail(error, std::string("not JSON: ") + e.what());
    }
    // Arrays, numbers and strings parse as JSON, but none of them is a message.
    if (!value.is_object())
        return Fail(error, "not a JSON object");
    return true;
}

// PostgreSQL keeps neither a NUL in text nor "\u0000" in jsonb: a message
// carrying one would stop every batch it is in.
bool FreeOfNul(const Json& value, int depth = 0)
{
    // A tree deeper than kMaxJsonDepth counts as failing, which bounds the recursion.
    if (depth > kMaxJsonDepth)
        return false;
    if (value.is_string())
        return value.get_ref<const std::string&>().find('\0') == std::string::npos;
    if (value.is_object()) {
        // Keys are checked too, because the whole event object is stored as jsonb.
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.key().find('\0') != std::string::npos || !FreeOfNul(it.value(), depth + 1))
                return false;
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (!FreeOfNul(item, depth + 1))
                return false;
    }
    return true;
}

// Returns a pointer to the member, or null when the name is missing. Absent then treats missing
// and JSON null alike.
const Json* Member(const Json& object, const char* name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Optional fields accept either a missing member or an explicit null.
bool Absent(const Json* value) { return value == nullptr || value->is_null(); }

bool GetInteger(const Json& value, std::int64_t low, std::int64_t high, std::int64_t& out)
{
    // nlohmann stores non-negative integers as unsigned. A value above int64's maximum is
    // therefore refused here instead of wrapping negative. Floats (even 1.0) and text such as "5"
    // fall to the else branch and fail.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
    } else {
        return false;
    }
    // `out` is written even when the range check fails. Callers use it only after success.
    return out >= low && out <= high;
}

bool GetText(const Json& value, std::string& out)
{
    if (!value.is_string())
        return false;
    // Text that is too long is still copied into `out` before false is returned. Every caller then
    // returns an error.
    out = value.get<std::string>();
    return out.size() <= kMaxTextBytes;
}

// Well-formed UTF-8 (no overlong forms, no surrogates): a station's name is
// stored and shown as text.
bool IsUtf8(std::string_view text)
{
    // Walks one code point at a time. The lead byte sets n, the count of continuation bytes, and
    // the code point's top bits.
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text fails.
            if (i + k >= text.size())
                return false;
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Examples: E0 80 80 decodes to 0, below 0x800, so it is overlong. ED A0 80 decodes to
        // 0xD800, a surrogate. F4 90 80 80 decodes to 0x110000, past U+10FFFF.
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

bool IsLowerHex(std::string_view text, std::size_t length)
{
    // Requires the exact length and lower-case digits only, so 64 upper-case hex digits fail.
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Months are counted from March, so January and February belong to the previous year and the
    // leap day falls at the year's end. Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306
    // and doe 135080. Then 4·146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    // Rounds the 400-year era toward negative infinity for years below 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d)
{
    // The inverse of DaysFromCivil. It shifts day 0 to 0000-03-01, splits the count into 400-year
    // eras, then unpacks the year, the March-based month and the day. Example: z = −1 gives era 4,
    // doe 135079, yoe 369, doy 305 and mp 9, which is 1969-12-31.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

unsigned DaysInMonth(int y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: 2000 is a leap year, 1900 is not.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0))
        return 29;
    return days[m - 1];
}

bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& value)
{
    // Checks bounds before reading, so no read passes the end. Only ASCII digits count; a sign or
    // a space fails.
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The fields of an event, checked for its kind.
int CheckEvent(const Json& event, FleetMessage& m, std::string& error)
{
    // Each plain field error returns kMessageBadField with an "event: " prefix. The two mismatches
    // below return their own codes.
    auto bad = [&](std::string text) {
        error = "event: " + std::move(text);
        return kMessageBadField;
    };
    std::string text;
    const Json* v = Member(event, "time");
    // Here the event's time need only be non-empty text. The envelope's time is the one that gets
    // parsed.
    if (v == nullptr || !GetText(*v, text) || text.empty())
        return bad("\"time\" must be a non-empty text");
    v = Member(event, "kind");
    if (v == nullptr || !v->is_string())
        return bad("\"kind\" must be a text");
    // The envelope's kind and station were already matched to the topic. Requiring the event's to
    // equal them makes all three agree.
    if (v->get_ref<const std::string&>() != m.kind) {
        error = "event kind \"" + v->get<std::string>() + "\" is not the message's \"" + m.kind + "\"";
        return kMessageKindMismatch;
    }
    v = Member(event, "station");
    if (v == nullptr || !v->is_string())
        return bad("\"station\" must be a text");
    if (v->get_ref<const std::string&>() != m.station) {
        error = "event station \"" + v->get<std::string>() + "\" is not the message's \"" + m.station + "\"";
        return kMessageStationMismatch;
    }
    v = Member(event, "outcome");
    if (v == nullptr || !GetText(*v, m.outcome))
        return bad("\"outcome\" must be a text");
    v = Member(event, "user");
    if (!Absent(v)) {
        if (!GetText(*v, text))
            return bad("\"user\" must be a text or null");
        // Goes through `text`, so `user` stays unset when the member is null or missing.
        m.user = text;
    }
    std::int64_t number = 0;
    v = Member(event, "wave");
    if (!Absent(v)) {
        // Example: 31 passes and 32 fails, because the kWaveCount slots are numbered from 0.
        if (!GetInteger(*v, 0, kWaveCount - 1, number))
            return bad("\"wave\" must be a waveform number 0 … 31 or null");
        m.wave = static_cast<int>(number);
    }
    v = Member(event, "revision");
    if (!Absent(v)) {
        if (!GetInteger(*v, 0, std::numeric_limits<std::int64_t>::max(), number))
            return bad("\"revision\" must be a whole number of 0 or more, or null");
        m.revision = number;
    }
    // Tests whether the optional is set, not its value. A wave of 0 therefore passes, and only a
    // missing or null wave fails.
    if ((m.kind == "download" || m.kind == "emission") && !m.wave)
        return bad("a " + m.kind + " needs its \"wave\"");
    if (m.kind == "download") {
        v = Member(event, "record_sha256");
        if (!Absent(v)) {
            if (!v->is_string() || !IsLowerHex(v->get_ref<const std::string&>(), 64))
                return bad("\"record_sha256\" must be 64 lower-case hex digits or null");
            m.recordSha256 = v->get<std::string>();
        }
    }
    if (m.kind == "emission") {
        v = Member(event, "sampled");
        if (v == nullptr || !v->is_boolean())
            return bad("\"sampled\" must be true or false");
        m.sampled = v->get<bool>();
        // Each pair names a member and the optional it fills. A null or missing member leaves its
        // optional unset. Integers pass is_number and are converted, so a duration_ms of 12
        // becomes 12.0, while negative values fail.
        for (auto [name, field] : {std::pair{"peak_w", &m.peakW}, std::pair{"duration_ms", &m.durationMs}}) {
            v = Member(event, name);
            if (Absent(v))
                continue;
            if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0)
                return bad(std::string("\"") + name + "\" must be a number of 0 or more, or null");
            *field = v->get<double>();
        }
    }
    return kMessageOk;
}

} // namespace

const char* MessageResultName(int result)
{
    // Any value not listed, including a future code, falls out of the switch to "unknown".
    switch (result) {
    case kMessageOk: return "ok";
    case kMessageTooLarge: return "too large";
    case kMessageBadTopic: return "bad topic";
    case kMessageBadJson: return "bad JSON";
    case kMessageBadField: return "bad field";
    case kMessageFutureSchema: return "newer schema";
    case kMessageStationMismatch: return "station mismatch";
    case kMessageKindMismatch: return "kind mismatch";
    }
    return "unknown";
}

bool IsKnownKind(std::string_view kind)
{
    for (auto k : kKinds)
        if (k == kind)
            return true;
    return false;
}

bool IsValidStationName(std::string_view station)
{
    // The limit counts bytes, so fewer than 64 multi-byte characters fit.
    if (station.empty() || station.size() > kMaxStationBytes || station.front() == '$')
        return false;
    // '/' would split the level, and '+' and '#' are MQTT wildcards. Control bytes are refused
    // here, before the UTF-8 walk.
    for (unsigned char c : station)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '+' || c == '#')
            return false;
    return IsUtf8(station);
}

bool CheckTopicPrefix(std::string_view prefix, std::string& error)
{
    if (prefix.empty())
        return Fail(error, "the topic prefix is empty");
    if (prefix.size() > kMaxPrefixBytes)
        return Fail(error, "the topic prefix is longer than " + std::to_string(kMaxPrefixBytes) + " bytes");
    if (prefix.front() == '$')
        return Fail(error, "the topic prefix may not begin with '$'");
    std::size_t start = 0;
    // Walks the levels between slashes. Example: "a//b" fails on its middle level and "a/" on its
    // empty last level, while "plant-2/lumetra" passes.
    while (true) {
        std::size_t end = prefix.find('/', start);
        std::string_view level = prefix.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (level.empty())
            return Fail(error, "the topic prefix \"" + std::string(prefix) + "\" has an empty level");
        for (unsigned char c : level)
            if (c < 0x20 || c == 0x7f || c == '+' || c == '#')
                return Fail(error, "the topic prefix \"" + std::string(prefix) + "\" holds a wildcard or control character");
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

std::string TopicFor(std::string_view prefix, std::string_view station, std::string_view kind)
{
    // Checks nothing itself; the prefix and station it joins are expected to be checked already.
    std::string topic(prefix);
    topic += '/';
    topic += station;
    topic += '/';
    topic += kind;
    return topic;
}

std::string SubscriptionFor(std::string_view prefix, std::string_view shareGroup)
{
    // Example: prefix "lumetra" with group "g" gives "$share/g/lumetra/#", and an empty group
    // gives "lumetra/#".
    std::string filter = std::string(prefix) + "/#";
    if (shareGroup.empty())
        return filter;
    return "$share/" + std::string(shareGroup) + "/" + filter;
}

bool SplitTopic(std::string_view prefix, std::string_view topic, std::string& station, std::string& kind)
{
    // Requires the prefix, then a slash, then at least one more byte. With prefix "lumetra", the
    // topics "lumetra", "lumetra/" and "lumetrax/a/b" all fail.
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix || topic[prefix.size()] != '/')
        return false;
    std::string_view rest = topic.substr(prefix.size() + 1);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return false;
    std::string_view s = rest.substr(0, slash);
    std::string_view k = rest.substr(slash + 1);
    // The kind must be a single, non-empty level whose length is capped by the station limit.
    // CheckMessage checks the kind's name later.
    if (!IsValidStationName(s) || k.empty() || k.find('/') != std::string_view::npos || k.size() > kMaxStationBytes)
        return false;
    station = s;
    kind = k;
    return true;
}

std::string FormatUtcTime(std::int64_t ms)
{
    // C++ division truncates toward zero, so a negative ms leaves a negative remainder, which is
    // moved into the previous day. Example: ms = −1 gives days −1 and rest 86399999, so
    // "1969-12-31T23:59:59.999Z".
    std::int64_t days = ms / 86400000;
    std::int64_t rest = ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    int y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", y, m, d,
                  static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                  static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
    return text;
}

bool ParseRfc3339(std::string_view t, std::int64_t& ms)
{
    int year, month, day, hour, minute, second;
    // Digits bounds-checks the year. The size check then guarantees that every fixed position read
    // here exists. Twenty bytes is the shortest valid text: whole seconds followed by "Z".
    if (!Digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, month) || t[7] != '-' ||
        !Digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !Digits(t, 11, 2, hour) || t[13] != ':' ||
        !Digits(t, 14, 2, minute) || t[16] != ':' || !Digits(t, 17, 2, second))
        return false;
    // Years below 1970 fail, and four digits cap the year at 9999. Second 60 is allowed, for a
    // leap second.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)) ||
        hour > 23 || minute > 59 || second > 60)
        return false;
    std::size_t pos = 19;
    int millis = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        // Only the first three fraction digits count, because scale runs 100, 10, 1, then 0.
        // ".123456" gives 123, truncated rather than rounded. More than nine digits fail.
        int scale = 100;
        std::size_t digits = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            millis += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 9)
            return false;
    }
    int offsetMinutes = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        int oh, om;
        // The offset must be exactly "hh:mm".
        if (!Digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !Digits(t, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return false;
        // The offset is subtracted below, so "+01:00" moves the instant one hour earlier in UTC.
        offsetMinutes = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return false;
    }
    // Any text after the offset fails.
    if (pos != t.size())
        return false;
    if (second == 60)
        second = 59; // a leap second is stored as the second before it
    std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Example: "1970-01-01T01:00:00.5+01:00" gives days 0 and (60 − 60)·60000 + 0 + 500 = 500.
    ms = ((days * 24 + hour) * 60 + minute - offsetMinutes) * 60000 + second * 1000 + millis;
    // An instant before 1970 in UTC fails even when the year is 1970, for example
    // "1970-01-01T00:30:00+01:00".
    return ms >= 0;
}

int BuildMessage(std::string_view station, std::int64_t seq, std::int64_t timeMs, std::string_view eventJson,
                 std::string& message, std::string& error)
{
    // The station is checked before any parsing.
    if (!IsValidStationName(station)) {
        error = "\"" + std::string(station) + "\" is not a station name (1 … 64 bytes of UTF-8, no '/', '+', '#')";
        return kMessageBadField;
    }
    Json event;
    if (!ParseObject(eventJson, event, error)) {
        error = "event: " + error;
        return kMessageBadJson;
    }
    // Only the event's kind is read here. Whether the kind is known, and whether the event's
    // fields are valid, is left to CheckMessage below.
    const Json* kind = Member(event, "kind");
    if (kind == nullptr || !kind->is_string()) {
        error = "event: \"kind\" must be a text";
        return kMessageBadField;
    }
    Json envelope = Json::object();
    // ordered_json keeps insertion order, so the members are written in the order they are set
    // here.
    envelope["schema"] = kSchemaVersion;
    envelope["station"] = std::string(station);
    envelope["seq"] = seq;
    envelope["kind"] = kind->get<std::string>();
    envelope["time"] = FormatUtcTime(timeMs);
    envelope["event"] = std::move(event);
    std::string built;
    try {
        // With its default error handler, dump() throws on a string that is not valid UTF-8, hence
        // the error text.
        built = envelope.dump();
    } catch (const Json::exception& e) {
        error = std::string("not UTF-8: ") + e.what();
        return kMessageBadField;
    }
    // The same rules as the collector's, so nothing is sent that it would drop.
    FleetMessage checked;
    // The topic is built from the message itself, so the check compares only its station and kind
    // levels. Any valid prefix serves.
    std::string prefix = "p";
    int result = CheckMessage(prefix, TopicFor(prefix, station, envelope["kind"].get<std::string>()), built,
                              checked, error);
    if (result != kMessageOk)
        return result;
    // `message` is written only on success, so on failure the caller's string is left as it was.
    message = std::move(built);
    return kMessageOk;
}

int CheckMessage(std::string_view prefix, std::string_view topic, std::string_view payload, FleetMessage& m,
                 std::string& error)
{
    // Resets the result first, so a failure never leaves fields of an earlier message in `m`.
    m = FleetMessage{};
    // The size is checked before the topic and before any parsing, so an oversize payload is never
    // parsed.
    if (payload.size() > kMaxMessageBytes) {
        error = std::to_string(payload.size()) + " bytes, more than the " + std::to_string(kMaxMessageBytes) +
                " a message may have";
        return kMessageTooLarge;
    }
    std::string topicStation, topicKind;
    if (!SplitTopic(prefix, topic, topicStation, topicKind)) {
        error = "the topic is not " + std::string(prefix) + "/<station>/<kind>";
        return kMessageBadTopic;
    }
    Json root;
    if (!ParseObject(payload, root, error))
        return kMessageBadJson;
    // Runs after parsing, because escapes become NUL bytes only once decoded.
    if (!FreeOfNul(root)) {
        error = "a text holds a NUL character";
        return kMessageBadField;
    }
    auto bad = [&](std::string text) {
        error = std::move(text);
        return kMessageBadField;
    };
    std::int64_t number = 0;
    const Json* v = Member(root, "schema");
    // The upper bound keeps the narrowing cast to int lossless.
    if (v == nullptr || !GetInteger(*v, 1, std::numeric_limits<int>::max(), number))
        return bad("\"schema\" must be a version number of 1 or more");
    m.schema = static_cast<int>(number);
    // A newer schema gets its own code, so the caller can tell it apart from a malformed message.
    if (m.schema > kSchemaVersion) {
        error = "schema version " + std::to_string(m.schema) + " is newer than this program's " +
                std::to_string(kSchemaVersion);
        return kMessageFutureSchema;
    }
    v = Member(root, "station");
    if (v == nullptr || !v->is_string() || !IsValidStationName(v->get_ref<const std::string&>()))
        return bad("\"station\" must be a station name (1 … 64 bytes, no '/', '+', '#')");
    m.station = v->get<std::string>();
    if (m.station != topicStation) {
        error = "station \"" + m.station + "\" published on the topic of station \"" + topicStation + "\"";
        return kMessageStationMismatch;
    }
    v = Member(root, "seq");
    if (v == nullptr || !GetInteger(*v, 1, std::numeric_limits<std::int64_t>::max(), m.seq))
        return bad("\"seq\" must be a whole number of 1 or more");
    v = Member(root, "kind");
    if (v == nullptr || !v->is_string() || !IsKnownKind(v->get_ref<const std::string&>()))
        return bad("\"kind\" must be one of save, download, emission, login, settings");
    m.kind = v->get<std::string>();
    if (m.kind != topicKind) {
        error = "kind \"" + m.kind + "\" published on the topic of kind \"" + topicKind + "\"";
        return kMessageKindMismatch;
    }
    v = Member(root, "time");
    // ParseRfc3339 fills m.timeMs. The sent text is kept unchanged in m.time.
    if (v == nullptr || !v->is_string() || !ParseRfc3339(v->get_ref<const std::string&>(), m.timeMs))
        return bad("\"time\" must be an RFC 3339 time with its offset");
    m.time = v->get<std::string>();
    v = Member(root, "event");
    if (v == nullptr || !v->is_object())
        return bad("\"event\" must be an object");
    int result = CheckEvent(*v, m, error);
    if (result != kMessageOk)
        return result;
    // The event is stored as compact JSON, with its members in the order they were received.
    m.event = v->dump();
    return kMessageOk;
}

} // namespace fleet
