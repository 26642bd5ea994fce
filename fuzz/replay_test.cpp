// Every seed and every input that ever failed, replayed through its target
// in the normal build, so each test run checks them without a fuzzer.
#include "fuzzsupport.h"
#include "targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzz {

// Its own exception type, so the loop below catches only broken promises; any other exception
// leaves the target and ends the test body.
struct BrokenPromise : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void Fail(const char* file, int line, const char* what)
{
    // Throwing instead of aborting lets the test report the broken promise and go on to the next
    // input; the throw also keeps the [[noreturn]] promise.
    throw BrokenPromise(std::string(file) + ":" + std::to_string(line) + ": " + what);
}

// Test names show the target's name.
void PrintTo(const Target& target, std::ostream* out)
{
    *out << target.name;
}

} // namespace fuzz

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overloads end the walk quietly when the folder is missing, so a target
    // without regressions gets an empty list; sorting keeps the replay order stable.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

class Replay : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(Replay, SeedsAndRegressions)
{
    const fuzz::Target& target = GetParam();
    const fs::path root = LW_FUZZ_DIR;
    const std::vector<fs::path> seeds = Inputs(root / "corpus" / target.name);
    EXPECT_FALSE(seeds.empty()) << "no seeds for " << target.name;
    std::vector<fs::path> all = seeds;
    for (const fs::path& p : Inputs(root / "regressions" / target.name))
        all.push_back(p);
    for (const fs::path& file : all) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        } catch (const fuzz::BrokenPromise& e) {
            // A failure is recorded per file and the loop goes on, so one run lists every failing
            // input.
            ADD_FAILURE() << file.string() << ": " << e.what();
        }
    }
}

// One test per entry of AllTargets, named after its target.
INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(fuzz::AllTargets()),
                         [](const ::testing::TestParamInfo<fuzz::Target>& p) { return std::string(p.param.name); });

} // namespace
