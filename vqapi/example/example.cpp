// Shows a program using VQAPI: a text conversion and a geometry function.
#include <vqapi/vqapi.h>

#include <cstdio>
#include <string>

int main()
{
    // Conversions need no initialisation.
    wchar_t* wide = VQ_Datas_MultiToWide("Lumetra");
    // The round trip is checked against the original text; both buffers are freed with delete[],
    // as the tests do.
    char* narrow = VQ_Datas_WideToMulti(wide);
    std::printf("round trip: %s (%zu wide characters)\n", narrow, std::wcslen(wide));
    const bool textOk = std::string(narrow) == "Lumetra";
    delete[] narrow;
    delete[] wide;

    // Geometry does.
    if (VQ_DLLInit() != 0)
        return 1;
    double cx = 0;
    double cy = 0;
    double r = 0;
    // The three points lie on a circle centred at (1,1) with radius √2 ≈ 1.414; only the centre is
    // checked at the end.
    const int result = VQ_Math_ThreePointsCircle(0, 0, 2, 0, 0, 2, &cx, &cy, &r);
    std::printf("circle through (0,0) (2,0) (0,2): centre (%s, %s), radius %s\n",
                VQ_Datas_doubleTostring(cx).c_str(), VQ_Datas_doubleTostring(cy).c_str(),
                VQ_Datas_doubleTostring(r).c_str());

    // Four cut points stored as x,y pairs, hence 8 doubles and the 2k, 2k+1 indexing.
    double points[8];
    VQ_Math_GetEllipseEDCutPoints(2, 1, points, 4, 1);
    for (int k = 0; k < 4; ++k)
        std::printf("cut point %d: (%.3f, %.3f)\n", k, points[2 * k], points[2 * k + 1]);

    // Exit status 0 only when the round trip, the return code and the centre all match.
    return textOk && result == 0 && cx == 1 && cy == 1 ? 0 : 1;
}
