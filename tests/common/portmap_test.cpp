/*
 * Tests how CPortMap maps port numbers 1..Count to device paths and COMn display names. It starts
 * from a default table of /dev/ttyS(n-1). COMn=path lines override entries, either through
 * LoadText or from comports.ini in a folder. Any number outside 1..Count gives an empty path.
 */
#include "portmap.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(PortMap, DefaultsToTheMachinesSerialPorts)
{
    CPortMap map;
    EXPECT_EQ(map.Count(), 30);
    EXPECT_EQ(map.DevicePath(1), "/dev/ttyS0");
    EXPECT_EQ(map.DevicePath(30), "/dev/ttyS29");
    EXPECT_EQ(map.DevicePath(0), "");
    EXPECT_EQ(map.DevicePath(31), "");
    auto names = map.DisplayNames();
    ASSERT_EQ(names.size(), 30u);
    EXPECT_EQ(names.front(), "COM1");
    EXPECT_EQ(names.back(), "COM30");
}

TEST(PortMap, AppliesGoodLinesAndSkipsTheRest)
{
    CPortMap map;
    // The applied count adds one for each accepted assignment, so COM3, com4 and COM5 given twice
    // make 4. COM0 and COM31 fall outside 1..30, and COM09 is refused even though 9 is in range.
    int applied = map.LoadText(
        "; card link\n"
        "[ports]\n"
        "COM3=/dev/pts/7\n"
        "  com4 = /tmp/lw card \r\n"   // any case, spaces around, CRLF file
        "COM5=/dev/ttyUSB0\n"
        "COM5=/dev/ttyUSB1\n"          // the later line wins
        "# COM6=/dev/ttyUSB2\n"
        "COM7\n"                       // no '='
        "COM8=\n"                      // no path
        "COM0=/dev/a\n"
        "COM31=/dev/b\n"
        "COM09=/dev/c\n"
        "COMX=/dev/d\n"
        "TTY2=/dev/e\n"
        "=/dev/f\n");
    EXPECT_EQ(applied, 4);
    EXPECT_EQ(map.DevicePath(3), "/dev/pts/7");
    EXPECT_EQ(map.DevicePath(4), "/tmp/lw card");
    EXPECT_EQ(map.DevicePath(5), "/dev/ttyUSB1");
    for (int n : {1, 2, 6, 7, 8, 9, 30})
        EXPECT_EQ(map.DevicePath(n), CPortMap::DefaultDevicePath(n)) << n;
}

TEST(PortMap, ReadsTheFileOfTheProgramFolder)
{
    testsupport::TempDir dir;
    CPortMap map;
    // A folder without comports.ini gives -1 and leaves the table at its defaults, as the next
    // line shows.
    EXPECT_EQ(map.LoadFromFolder(dir.path()), -1);
    EXPECT_EQ(map.DevicePath(2), "/dev/ttyS1");

    std::ofstream(dir / "comports.ini") << "COM2=/dev/ttyACM0\n";
    EXPECT_EQ(map.LoadFromFolder(dir.path()), 1);
    EXPECT_EQ(map.DevicePath(2), "/dev/ttyACM0");
}

TEST(PortMap, ASmallerTableHasNoDevicesAboveItsCount)
{
    CPortMap map(10);
    // With a table of 10, COM11 is out of range, so only one of the two lines applies and number
    // 11 has no path at all.
    EXPECT_EQ(map.LoadText("COM10=/dev/x\nCOM11=/dev/y\n"), 1);
    EXPECT_EQ(map.DevicePath(10), "/dev/x");
    EXPECT_EQ(map.DevicePath(11), "");
    EXPECT_EQ(map.DisplayNames().size(), 10u);
}

} // namespace
