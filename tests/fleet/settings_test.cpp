// The collector's settings: file and options, the secrets' files, and the
// time options of its queries.
#include "query.h"
#include "settings.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace {

using namespace fleet;

// Writes the file and then sets its mode. The default 0600 is the mode secret files must have.
void Write(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600)
{
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// The settings file is read first and the options override it. Arguments that are not options come
// back in `rest`, in their order.
TEST(CollectorSettings, FileThenOptions)
{
    testsupport::TempDir dir;
    Write(dir / "collector.ini", "# plant 2\n[broker]\nhost = mqtt.plant\nport = 8883\ntls = on\n"
                                 "ca_file = /etc/lumetra/ca.crt\nprefix = plant-2/lumetra\n"
                                 "[database]\nname = fleet\n; comment\n[collector]\nbatch = 200\n");
    CollectorSettings s;
    std::vector<std::string> rest;
    std::string error;
    // --broker-port stands before --config here, yet it still overrides the file's port 8883.
    ASSERT_TRUE(LoadSettings({"query", "--broker-port", "9000", "--config", (dir / "collector.ini").string(),
                              "--broker-client-id", "collector-b", "silent"},
                             s, rest, error))
        << error;
    EXPECT_EQ(s.broker.host, "mqtt.plant");
    EXPECT_EQ(s.broker.Port(), 9000); // the option wins wherever it stands
    EXPECT_TRUE(s.broker.tls);
    EXPECT_EQ(s.broker.prefix, "plant-2/lumetra");
    EXPECT_EQ(s.broker.clientId, "collector-b");
    EXPECT_EQ(s.database.name, "fleet");
    EXPECT_EQ(s.batch, 200);
    EXPECT_EQ(rest, (std::vector<std::string>{"query", "silent"}));

    // With no arguments, every default holds. Port() follows tls when no port was set: 1883 plain,
    // 8883 with TLS.
    CollectorSettings defaults;
    rest.clear();
    ASSERT_TRUE(LoadSettings({}, defaults, rest, error));
    EXPECT_EQ(defaults.broker.Port(), 1883);
    defaults.broker.tls = true;
    EXPECT_EQ(defaults.broker.Port(), 8883);
}

// Each refusal must name the key, line or rule at fault. The secret value must never be echoed,
// even when it was passed straight in.
TEST(CollectorSettings, Refusals)
{
    testsupport::TempDir dir;
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"password in the file", "[database]\npassword = secret42\n", {}, "password_file"},
        {"password as an option", "", {"--broker-password", "secret42"}, "password_file"},
        {"unknown key", "[broker]\nhots = x\n", {}, "collector.ini:2"},
        {"key before a section", "host = x\n", {}, "collector.ini:1"},
        {"port out of range", "[broker]\nport = 70000\n", {}, "port"},
        {"bad switch", "[broker]\ntls = maybe\n", {}, "on or off"},
        {"TLS without a CA", "[broker]\ntls = on\n", {}, "ca_file"},
        {"CA without TLS", "[broker]\nca_file = ca.crt\n", {}, "tls is off"},
        {"wildcard prefix", "", {"--broker-prefix", "lumetra/#"}, "wildcard"},
        {"share with a slash", "", {"--broker-share", "a/b"}, "share"},
        {"batch 0", "", {"--collector-batch", "0"}, "batch"},
        {"option without a value", "", {"--database-host"}, "needs a value"},
        {"unknown fault", "", {"--fault", "explode"}, "hold-batch"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // A config file is written only for cases that have one, and --config is put first so the
        // case's options follow it.
        if (!c.file.empty()) {
            Write(dir / "collector.ini", c.file);
            args.insert(args.begin(), {"--config", (dir / "collector.ini").string()});
        }
        CollectorSettings s;
        std::vector<std::string> rest;
        std::string error;
        EXPECT_FALSE(LoadSettings(args, s, rest, error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find("secret42"), std::string::npos) << c.what << ": " << error;
    }
}

// ReadSecretFile keeps only the first line and strips a trailing CR. The owner-only modes 0600 and
// 0400 pass, while any group or other bit fails. Empty, missing and non-regular files are refused
// too. The error names the path and never the secret.
TEST(CollectorSettings, SecretFiles)
{
    testsupport::TempDir dir;
    std::string secret, error;

    Write(dir / "good", "s3cret\nsecond line\n", 0600);
    ASSERT_TRUE(ReadSecretFile((dir / "good").string(), secret, error)) << error;
    EXPECT_EQ(secret, "s3cret");
    Write(dir / "crlf", "s3cret\r\n", 0400);
    ASSERT_TRUE(ReadSecretFile((dir / "crlf").string(), secret, error)) << error;
    EXPECT_EQ(secret, "s3cret");

    struct Case {
        const char* what;
        std::string name;
        mode_t mode;
        const char* says;
    } cases[] = {
        {"readable by the group", "group", 0640, "mode 0600"},
        {"readable by all", "world", 0644, "mode 0600"},
        {"writable by all", "writable", 0602, "mode 0600"},
        {"empty", "empty", 0600, "no password"},
        {"missing", "missing", 0, "cannot read"},
    };
    for (const auto& c : cases) {
        // Mode 0 marks the missing case, whose file is never written.
        if (c.mode != 0)
            Write(dir / c.name, c.name == "empty" ? "\n" : "s3cret\n", c.mode);
        secret = "before";
        EXPECT_FALSE(ReadSecretFile((dir / c.name).string(), secret, error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find((dir / c.name).string()), std::string::npos) << c.what;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << c.what;
    }
    // A directory is refused because it is not a regular file.
    EXPECT_FALSE(ReadSecretFile(dir.path().string(), secret, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// ParseTimeOption takes "now", a relative "-<number><unit>" counted back from `now`, a full RFC
// 3339 time, or a local date or time without an offset. It refuses words, unknown units, a unit
// without a number, hour 25 and an offset without minutes.
TEST(CollectorQuery, TimeOptions)
{
    const std::int64_t now = 1796130187412; // 2026-12-01T13:03:07.412Z
    std::int64_t ms = 0;
    ASSERT_TRUE(ParseTimeOption("now", now, ms));
    EXPECT_EQ(ms, now);
    ASSERT_TRUE(ParseTimeOption("-30m", now, ms));
    // 30 minutes is 1,800,000 ms before now.
    EXPECT_EQ(ms, now - 30 * 60000);
    ASSERT_TRUE(ParseTimeOption("-7d", now, ms));
    // 7 days is 7 × 86,400,000 = 604,800,000 ms.
    EXPECT_EQ(ms, now - 7 * 86400000LL);
    ASSERT_TRUE(ParseTimeOption("2026-12-01T13:03:07.412Z", now, ms));
    EXPECT_EQ(ms, now);
    for (const char* bad : {"", "yesterday", "-5x", "-m", "2026-12-01T25:00", "2026-12-01T13:03:07+01"})
        EXPECT_FALSE(ParseTimeOption(bad, now, ms)) << bad;

    // Local time is the process's zone.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // In winter the zone is UTC+1, so 14:03 local is 13:03:00 UTC. That is `now` minus its 7.412
    // seconds: 1796130187412 − 7412 = 1796130180000.
    ASSERT_TRUE(ParseTimeOption("2026-12-01T14:03", now, ms));
    EXPECT_EQ(ms, 1796130180000);
    EXPECT_EQ(FormatLocalTime(now), "2026-12-01T14:03:07.412+01:00");
    // A date alone means local midnight. In summer the same zone is UTC+2, which FormatLocalTime
    // writes as +02:00.
    ASSERT_TRUE(ParseTimeOption("2026-07-01", now, ms));
    EXPECT_EQ(FormatLocalTime(ms), "2026-07-01T00:00:00.000+02:00");
    ::unsetenv("TZ");
    ::tzset();
}

} // namespace
