// kv5120-cli as a technician runs it: commands separated by commas, options
// checked, statuses with their names, and an exit status that says whether
// every command succeeded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

// Runs kv5120-cli as a child process through the shell, with standard error merged into standard
// output and standard input empty, then checks its exit status and printed lines. Cli collects
// everything the program prints and returns its exit code. The code is -1 when the program could
// not be started or did not exit normally. The tests expect exit status 2 for refused options, 1
// when any command fails and 0 when every command succeeds.
struct CliRun {
  int status = -1;
  std::string output;  // standard output and error
};

CliRun Cli(const std::string& arguments) {
  CliRun r;
  // Arguments are pasted unquoted, so the shell splits them into words; with standard input from
  // /dev/null, any read of it ends at once.
  std::string command = std::string(KV5120_CLI) + " " + arguments + " 2>&1 </dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  int wait = pclose(pipe);
  // A program ended by a signal also gives -1, the same as a failed popen.
  r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return r;
}

TEST(Kv5120Cli, WriteTextSendsTheWholeTextAndCommasSeparateCommands) {
  // The four words are joined with single spaces into 20 bytes, which the write reports; the read
  // of 64 then prints them as hex rows of 16 bytes.
  CliRun r = Cli("--quiet write-text please open the door , read 64");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("write 20: STATUS_SUCCESS (0x00000000), 20 bytes"), std::string::npos) << r.output;
  // What pipe 2 received comes back on pipe 0: "please open the door".
  EXPECT_NE(r.output.find("0000  70 6C 65 61 73 65 20 6F 70 65 6E 20 74 68 65 20"), std::string::npos) << r.output;
  // The last 4 of the 20 bytes make up the second row, at offset 0x10.
  EXPECT_NE(r.output.find("0010  64 6F 6F 72"), std::string::npos) << r.output;
}

TEST(Kv5120Cli, OptionValuesThatAreNoNumbersOfZeroOrMoreAreRefused) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"--io-timeout -1", "--io-timeout takes a number of milliseconds, 0 or more"},
      {"--io-timeout 5x", "--io-timeout takes a number of milliseconds, 0 or more"},
      {"--io-timeout 99999999999", "--io-timeout takes a number of milliseconds, 0 or more"},
      {"--idle-enable x", "--idle-enable takes a number of 0 or more"},
      {"--idle-enable -2", "--idle-enable takes a number of 0 or more"},
      {"--clock-rate 2x", "--clock-rate takes a positive number"},
      {"--clock-rate -1", "--clock-rate takes a positive number"},
      {"--delay 5:-1", "--delay MIN:MAX"},
      {"--pipe 2=stall:-3", "--pipe N=MODE[:LENGTH]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    CliRun r = Cli(c.arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // After a refused option, the output may not mention load driver, which shows the run stopped
    // before starting its work.
    EXPECT_EQ(r.output.find("load driver"), std::string::npos) << "ran anyway";
  }
}

TEST(Kv5120Cli, TheExitStatusSaysWhetherEveryCommandSucceeded) {
  struct Case {
    const char* arguments;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"version , name", 0, "version: STATUS_SUCCESS (0x00000000), 4 bytes: 0F 00 00 01 = 0x0100000F"},
      {"pnp stop , version", 1, "pnp stop: STATUS_INVALID_DEVICE_STATE (0xC0000184)"},
      {"version , ioctl 0x220054", 1, "STATUS_INVALID_DEVICE_REQUEST (0xC0000010)"},
      {"read -1", 1, "read: give a length"},
      {"ioctl set-timeout word=-5", 1, "ioctl: cannot use word=-5"},
      {"frobnicate", 1, "unknown command frobnicate"},
      // The start asked for the capabilities: S3 can wake the device, S4 cannot.
      {"power S3 query", 0, "power S3 query: STATUS_SUCCESS (0x00000000), device D0"},
      {"power S4 query", 1, "power S4 query: STATUS_INVALID_DEVICE_STATE (0xC0000184)"},
      {"firmware", 0, "firmware: microcontroller running, released 1 time(s), memory holds exactly the image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    CliRun r = Cli(std::string("--quiet ") + c.arguments);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    // Every run, whether it succeeds or fails, must end with the verifier reporting no violations.
    EXPECT_NE(r.output.find("verifier: no violations"), std::string::npos) << r.output;
  }
}

TEST(Kv5120Cli, CodesShowTheirInputAndOutputSizes) {
  CliRun r = Cli("codes");
  EXPECT_EQ(r.status, 0);
  // The " +" in each row lets any number of spaces pad the columns.
  for (const char* row : {R"(0x220024 +read-pipe4-10 +- +10 )", R"(0x22000C +read-pipe0 +- +<= 256 )",
                          R"(0x220034 +exchange-16 +16 +16 )", R"(0x22006C +claim +4 +4 )",
                          R"(0x220048 +vendor-dc-read +- +any, 2 )"})
    EXPECT_TRUE(std::regex_search(r.output, std::regex(row))) << row << "\n" << r.output;
}

}  // namespace
