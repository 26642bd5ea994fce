// Runs without VQ_DLLInit: nothing in this program may call it.
#include "test_support.h"

#include <vqapi/vqapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each byte of the narrow path becomes one wchar_t, so an all-ASCII path such as
// /tmp/vqapi-test-Ab12Cd/data.dat keeps the same characters and length.
std::wstring Wide(const fs::path& path)
{
    const std::string s = path.string();
    return std::wstring(s.begin(), s.end());
}

TEST(Uninitialised, FunctionsThatNeedInitialisationRefuse)
{
    vqtest::TempFolder folder;
    const std::wstring file = Wide(folder.path() / "data.dat");
    // x and y start at 1 and 2 so the checks after the loop can tell whether the refused rotation
    // wrote to them.
    double x = 1;
    double y = 2;
    double out[4] = {};
    uint64_t size = 0;
    char buffer[4];

    // Each case wraps one call as int() so a single loop can run them all and name any that fails;
    // the lambdas capture by reference, so a write to x, y or out would show up in the locals
    // checked afterwards.
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case refusing[] = {
        {"VQ_File_ReadDatasFromDat", [&] { return VQ_File_ReadDatasFromDat(file.c_str(), buffer, &size); }},
        {"VQ_File_WriteDatasToDat", [&] { return VQ_File_WriteDatasToDat(file.c_str(), "abc", 3); }},
        {"VQ_Math_RotateRoundPoint", [&] { return VQ_Math_RotateRoundPoint(&x, &y, 0, 0, 1); }},
        {"VQ_Math_ThreePointsCircle", [&] { return VQ_Math_ThreePointsCircle(1, 0, 0, 1, -1, 0, &out[0], &out[1], &out[2]); }},
        {"VQ_Math_DistanceBetweenTwoPoint", [&] { return VQ_Math_DistanceBetweenTwoPoint(0, 0, 1, 1, &out[0]); }},
        {"VQ_Math_DistancePointToLine", [&] { return VQ_Math_DistancePointToLine(0, 5, 0, 0, 10, 0, &out[0]); }},
        {"VQ_Math_GetPointFrom2LineIntersect", [&] { return VQ_Math_GetPointFrom2LineIntersect(2, 0, 2, 5, 0, 0, 1, 1, &out[0], &out[1]); }},
        {"VQ_Math_GetEllipseCircumFerence", [&] { return VQ_Math_GetEllipseCircumFerence(1, 1, &out[0]); }},
        {"VQ_Math_EllipticArcLength", [&] { return VQ_Math_EllipticArcLength(1, 1, 0, 1, &out[0]); }},
        {"VQ_Math_EllipticArcEndAngle", [&] { return VQ_Math_EllipticArcEndAngle(1, 1, 0, &out[0], 1); }},
        {"VQ_Math_FindThetaForArcLength", [&] { return VQ_Math_FindThetaForArcLength(1, 1, 1, &out[0]); }},
        {"VQ_Math_GetEllipseEDCutPoints", [&] { return VQ_Math_GetEllipseEDCutPoints(1, 1, out, 2, 1); }},
        {"VQ_Win_SendBaseWindowMessage", [] { return VQ_Win_SendBaseWindowMessage(1, 2, 3, 4); }},
        {"VQ_Win_ReleaseBaseWindowCapture", [] { return VQ_Win_ReleaseBaseWindowCapture(); }},
        {"VQ_Win_SetForegroundBaseWindow", [] { return VQ_Win_SetForegroundBaseWindow(1); }},
        {"VQ_Win_DeleteBaseWindowObject", [] { return VQ_Win_DeleteBaseWindowObject(nullptr); }},
        {"VQ_Win_DeleteBaseWindowDC", [] { return VQ_Win_DeleteBaseWindowDC(nullptr); }},
        {"VQ_Win_ReleaseBaseWindowDC", [] { return VQ_Win_ReleaseBaseWindowDC(1, nullptr); }},
        {"VQ_Win_UpdateBaseWindow", [] { return VQ_Win_UpdateBaseWindow(1, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0); }},
        {"VQ_Win_WindowBorder", [] { return VQ_Win_WindowBorder(); }},
        {"VQ_Win_WindowRoundRectRgn", [] { return VQ_Win_WindowRoundRectRgn(0, 0, 10, 10, 4, 4); }},
        {"VQ_Win_MoveWindowPostion", [] { return VQ_Win_MoveWindowPostion(0); }},
    };
    // Every listed function must return -101 without initialisation; the name is streamed into the
    // failure message so a failing entry is identified.
    for (const Case& c : refusing)
        EXPECT_EQ(c.call(), -101) << c.name;

    EXPECT_EQ(x, 1) << "out values untouched";
    EXPECT_EQ(y, 2);
    // Because the folder is new, data.dat can only exist if the refused write created it.
    EXPECT_FALSE(fs::exists(folder.path() / "data.dat")) << "no file created";

    // Functions that hand out a handle give a null one.
    const struct {
        // The calls run while the array is initialised, so each entry keeps only whether its
        // result was null, or 0 for the two functions that return a window number.
        const char* name;
        bool isNull;
    } nullHandles[] = {
        {"VQ_Win_CreateBaseWindowRoundRectRgn", VQ_Win_CreateBaseWindowRoundRectRgn(1, 0, 0, 10, 10, 4, 4) == nullptr},
        {"VQ_Win_GetBaseWindow", VQ_Win_GetBaseWindow(1, VQ_GW_CHILD) == 0},
        {"VQ_Win_GetForegroundBaseWindow", VQ_Win_GetForegroundBaseWindow() == 0},
        {"VQ_Win_SelectBaseWindowObject", VQ_Win_SelectBaseWindowObject(nullptr, nullptr) == nullptr},
        {"VQ_Win_CreateBaseWindowCompatibleDC", VQ_Win_CreateBaseWindowCompatibleDC(nullptr) == nullptr},
        {"VQ_Win_GetBaseWindowDC", VQ_Win_GetBaseWindowDC(0) == nullptr},
        {"VQ_Win_CreateBaseWindowCompatibleBitmap", VQ_Win_CreateBaseWindowCompatibleBitmap(nullptr, 4, 4) == nullptr},
        {"VQ_Win_CreateBaseWindowSolidBrush", VQ_Win_CreateBaseWindowSolidBrush(0) == nullptr},
    };
    for (const auto& h : nullHandles)
        EXPECT_TRUE(h.isNull) << h.name;
}

TEST(Uninitialised, ConversionsAndTextFilesWorkWithoutInitialisation)
{
    vqtest::TempFolder folder;
    const std::wstring dir = Wide(folder.path());
    // These conversions and the text-file calls below must succeed even though VQ_DLLInit is never
    // called in this process.
    EXPECT_EQ(VQ_Datas_intTostring(-5), "-5");
    EXPECT_EQ(VQ_Datas_stringTowstring("abc"), L"abc");
    // The wide copy is released with delete[], the same way the example program frees this
    // function's result.
    wchar_t* wide = VQ_Datas_MultiToWide("abc");
    ASSERT_NE(wide, nullptr);
    delete[] wide;
    char* ansi = nullptr;
    EXPECT_EQ(VQ_Datas_UnicodeToAnsi(L"abc", &ansi), 0);
    // Text from VQ_Datas_UnicodeToAnsi goes back through VQ_Datas_FreeText rather than delete[].
    VQ_Datas_FreeText(ansi);

    wchar_t* path = nullptr;
    EXPECT_EQ(VQ_File_GetCurPath(&path), 0);
    // Given the folder, the base name log and 0, the call is expected to create log.txt directly
    // inside the temporary folder.
    EXPECT_EQ(VQ_File_CreateTxtFile(dir.c_str(), L"log", 0), 0);
    EXPECT_TRUE(fs::exists(folder.path() / "log.txt"));
    EXPECT_EQ(VQ_WriteTxtFile(L"x", 0), 0);
    // Only a non-negative result is required for the folder just written to.
    EXPECT_GE(VQ_JudgeNewFile(std::chrono::system_clock::now(), dir.c_str()), 0);
}

} // namespace
