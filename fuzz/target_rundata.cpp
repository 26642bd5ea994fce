// An existing "RunDatas.xml" as detection's recording meets it: whatever the
// file holds, the record of the emission goes in whole, what the file held
// beside it stays, and a file that cannot be parsed is kept aside.
#include "fuzzsupport.h"
#include "targets.h"

#include "autocheck.h"
#include "numtext.h"
#include "vqxmlcontrol.h"
#include "xmldocument.h"

#include <fstream>
#include <iterator>

namespace fuzz {

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// A waveform number, a peak in per cent and a duration (as doubles), then the
// file's bytes.
int RunData(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    lumetra::SeenEmission emission;
    emission.wave = in.Byte();
    emission.peakPercent = Finite(in.Double());
    emission.durationMs = Finite(in.Double());
    const std::string_view bytes = in.Rest();

    static const fs::path folder = ScratchFolder() / "rundata";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / lumetra::kRunDataFileName;
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    lumetra::XmlDocument original;
    const bool parsed = original.LoadBuffer(bytes);
    lumetra::TakeMovedAsideFiles();

    FUZZ_CHECK(lumetra::WriteRunData(file, emission, 500));

    // A file that did not parse is kept, byte for byte, beside the new one.
    const std::vector<lumetra::MovedAsideFile> moved = lumetra::TakeMovedAsideFiles();
    if (!parsed && !bytes.empty()) {
        FUZZ_CHECK(moved.size() == 1);
        FUZZ_CHECK(ReadFile(moved[0].keptAs) == bytes);
    } else {
        FUZZ_CHECK(moved.empty());
    }

    // The three values read back in the file's order, as written.
    const std::string expected[3] = {lumetra::FormatInt(emission.wave),
                                     lumetra::FormatFixed(lumetra::PeakWatts(emission, 500), 2),
                                     lumetra::FormatFixed(emission.durationMs, 2)};
    const char* names[3] = {"波形号", "最大功率", "出光时间"};
    bool created = false;
    lumetra::ReadDataFile(file, "Datas", [&](lumetra::CVQXmlControl& xml, lumetra::XmlDocument& doc, bool& modified) {
        for (int i = 0; i < 3; ++i) {
            std::string value = "<absent>";
            xml.GetString(value, names[i], doc, modified);
            FUZZ_CHECK(value == expected[i]);
        }
        created = modified;
    });
    FUZZ_CHECK(!created);
    // A second record replaces the values and keeps the file's form.
    const std::string once = ReadFile(file);
    FUZZ_CHECK(lumetra::WriteRunData(file, emission, 500));
    FUZZ_CHECK(ReadFile(file) == once);
    return 0;
}

} // namespace fuzz
