// Window helpers against real windows on an Xvfb server that this program
// starts for itself (one per process, on a display number the server picks).
#include <vqapi/vqapi.h>

#include "../support/xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Gives the whole program one Xvfb server at 640x480 with 24-bit depth; googletest calls SetUp
// before the first test and TearDown after the last, so every WindowTest shares the same server.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(xvfb_.Start("640x480x24")) << "Xvfb did not start (is the xvfb package installed?)"; }
    void TearDown() override { xvfb_.Stop(); }

private:
    testsupport::Xvfb xvfb_;
};

// Registering during static initialisation puts the environment in place before RUN_ALL_TESTS;
// googletest takes ownership and deletes it, and the pointer is kept only so the call runs.
[[maybe_unused]] testing::Environment* const g_xvfb =
    testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Compared with pixels that PixelAt has masked to 24 bits; white is also the background every
// MakeWindow window starts with.
constexpr unsigned long kWhite = 0xFFFFFF;
constexpr unsigned long kBlack = 0x000000;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Initialised per test because most helpers refuse with -101 or a null handle until this
        // has run.
        VQ_DLLInit();
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        root = DefaultRootWindow(dpy);
        // Clears any display an earlier test handed in, since that test's connection has already
        // been closed.
        VQ_Win_SetBaseWindowDisplay(nullptr);
    }

    void TearDown() override
    {
        // Reset before XCloseDisplay so the library is never left holding the closed connection.
        VQ_Win_SetBaseWindowDisplay(nullptr);
        if (dpy != nullptr) {
            // Only top-level windows are listed; destroying them also destroys their children.
            for (Window w : windows)
                XDestroyWindow(dpy, w);
            XCloseDisplay(dpy);
        }
    }

    // A parent of 0 means the root; override_redirect keeps any window manager from moving or
    // reparenting the window, so the requested x and y are what GeometryOf later reads back.
    Window MakeWindow(int x, int y, unsigned w, unsigned h, Window parent = 0, bool map = true)
    {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = kWhite;
        attributes.override_redirect = True;
        const Window window =
            XCreateWindow(dpy, parent != 0 ? parent : root, x, y, w, h, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
        if (map)
            XMapWindow(dpy, window);
        // XSync waits until the server has handled the create and map, so queries made right after
        // see the window.
        XSync(dpy, False);
        // Children are not recorded because destroying their top-level parent removes them.
        if (parent == 0)
            windows.push_back(window);
        return window;
    }

    struct Geometry {
        int x = 0;
        int y = 0;
        unsigned w = 0;
        unsigned h = 0;
    };
    // The window's position and size as the server has them.
    Geometry GeometryOf(Window window)
    {
        // XGetGeometry gives x and y relative to the parent, which is the root here; if it fails
        // the EXPECT records an error and zeros are returned.
        Geometry g;
        Window r = 0;
        unsigned border = 0;
        unsigned depth = 0;
        EXPECT_NE(XGetGeometry(dpy, window, &r, &g.x, &g.y, &g.w, &g.h, &border, &depth), 0);
        return g;
    }

    unsigned long PixelAt(Window window, int x, int y)
    {
        XImage* image = XGetImage(dpy, window, x, y, 1, 1, AllPlanes, ZPixmap);
        // ~0UL has bits above 24 set, so a failed read can never equal kWhite or kBlack.
        if (image == nullptr)
            return ~0UL;
        // Masking keeps only the 24 RGB bits of the pixel.
        const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    bool InShape(Window window, int x, int y)
    {
        int count = 0;
        int ordering = 0;
        // A point is inside when any rectangle of the bounding shape holds it, with half-open
        // ranges, so x 100 lies outside a 100-wide rectangle starting at 0.
        XRectangle* rects = XShapeGetRectangles(dpy, window, ShapeBounding, &count, &ordering);
        bool inside = false;
        for (int i = 0; i < count; ++i) {
            const XRectangle& r = rects[i];
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)
                inside = true;
        }
        if (rects != nullptr)
            XFree(rects);
        return inside;
    }

    // Whether a fresh client could grab the pointer now.
    bool PointerFree()
    {
        // A second connection is needed because its grab fails while any other client, such as
        // dpy, holds one; closing it drops any grab it just made.
        Display* other = XOpenDisplay(nullptr);
        const int status = XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask,
                                        GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
        XCloseDisplay(other);
        return status == GrabSuccess;
    }

    Display* dpy = nullptr;
    Window root = 0;
    std::vector<Window> windows;
};

TEST_F(WindowTest, ForegroundIsTheActiveWindowOrElseTheFocus)
{
    const Window a = MakeWindow(10, 10, 50, 50);
    const Window b = MakeWindow(100, 10, 50, 50);

    // Setting the foreground must both make a the answer of the getter and move the input focus to
    // a.
    ASSERT_EQ(VQ_Win_SetForegroundBaseWindow(a), 0);
    EXPECT_EQ(VQ_Win_GetForegroundBaseWindow(), a);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    EXPECT_EQ(focus, a);

    // A window manager's idea of the active window wins over the focus.
    const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    // The root property names b while the focus stays on a, so the getter has to prefer the
    // property.
    XChangeProperty(dpy, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&b), 1);
    XSync(dpy, False);
    EXPECT_EQ(VQ_Win_GetForegroundBaseWindow(), b);
    // Deleted because the server outlives this test, and later tests expect the focus to decide
    // the foreground.
    XDeleteProperty(dpy, root, active);
    XSync(dpy, False);
}

TEST_F(WindowTest, MessageIsDeliveredBeforeTheSendReturns)
{
    const Window a = MakeWindow(10, 10, 50, 50);
    // wparam uses all 64 bits and lparam is negative, so the checks show both survive being split
    // into two 32-bit halves.
    const uintptr_t wparam = 0x1122334455667788ULL;
    const intptr_t lparam = -2;
    ASSERT_EQ(VQ_Win_SendBaseWindowMessage(a, 1125, wparam, lparam), 0);

    // XSync makes sure the message has reached this connection's queue, because
    // XCheckTypedWindowEvent never waits.
    XSync(dpy, False);
    XEvent event{};
    ASSERT_TRUE(XCheckTypedWindowEvent(dpy, a, ClientMessage, &event));
    const XClientMessageEvent& m = event.xclient;
    EXPECT_EQ(m.message_type, XInternAtom(dpy, "VQ_WINDOW_MESSAGE", True));
    EXPECT_EQ(m.data.l[0], 1125);
    // Each long may arrive sign-extended, so only its low 32 bits are kept: lparam -2 arrives as
    // 0xFFFFFFFE in l[3] and 0xFFFFFFFF in l[4], which join to 0xFFFFFFFFFFFFFFFE, i.e. -2.
    const auto low = [](long v) { return static_cast<uint64_t>(v) & 0xFFFFFFFFU; };
    EXPECT_EQ(low(m.data.l[1]) | (low(m.data.l[2]) << 32), wparam);
    EXPECT_EQ(static_cast<intptr_t>(low(m.data.l[3]) | (low(m.data.l[4]) << 32)), lparam);
}

TEST_F(WindowTest, CaptureReleaseAndMoveByCaption)
{
    const Window a = MakeWindow(10, 10, 80, 60);
    // Selecting substructure events on the root lets this connection receive a client message sent
    // to the root with that mask, which is where the move request is looked for.
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSetInputFocus(dpy, a, RevertToParent, CurrentTime);
    // The program's own connection holds the grab, as a pressed caption would.
    VQ_Win_SetBaseWindowDisplay(dpy);

    // The grab is made on dpy, the display just handed to the library, so PointerFree must fail
    // until the library lets it go.
    ASSERT_EQ(XGrabPointer(dpy, a, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                           None, CurrentTime),
              GrabSuccess);
    ASSERT_FALSE(PointerFree());
    EXPECT_EQ(VQ_Win_ReleaseBaseWindowCapture(), 0);
    EXPECT_TRUE(PointerFree());

    ASSERT_EQ(XGrabPointer(dpy, a, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                           None, CurrentTime),
              GrabSuccess);
    // Moving by caption must also end the grab, and a _NET_WM_MOVERESIZE request for the focused
    // window a is then expected.
    EXPECT_EQ(VQ_Win_MoveWindowPostion(0), 0);
    EXPECT_TRUE(PointerFree());

    XSync(dpy, False);
    XEvent event{};
    ASSERT_TRUE(XCheckTypedEvent(dpy, ClientMessage, &event));
    EXPECT_EQ(event.xclient.message_type, XInternAtom(dpy, "_NET_WM_MOVERESIZE", True));
    EXPECT_EQ(event.xclient.window, a);
    // In EWMH direction 8 means a move, and l[3] carries the button that drives it.
    EXPECT_EQ(event.xclient.data.l[2], 8) << "move";
    EXPECT_EQ(event.xclient.data.l[3], Button1);
}

TEST_F(WindowTest, RoundedRegionShapesTheWindow)
{
    const Window a = MakeWindow(10, 10, 100, 80);
    // A 100x80 region with 40x40 corner ellipses, so each corner is cut along a curve of radius
    // 20.
    const HRGN region = VQ_Win_CreateBaseWindowRoundRectRgn(a, 0, 0, 100, 80, 40, 40);
    ASSERT_NE(region, nullptr);
    struct Case {
        int x, y;
        bool inside;
    };
    // The edge midpoints and (20,20), centre of the top-left corner curve, lie inside; the four
    // corner pixels, (3,3) on the cut side of a corner, and (100,40), one past the right edge, lie
    // outside.
    const Case cases[] = {
        {50, 40, true}, {0, 40, true},  {50, 0, true},  {99, 40, true},  {20, 20, true},
        {0, 0, false},  {99, 0, false}, {0, 79, false}, {99, 79, false}, {3, 3, false},
        {100, 40, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InShape(a, c.x, c.y), c.inside) << c.x << "," << c.y;
    // Deleting the region must leave the window's shape applied, and deleting the same handle
    // again still returns 0.
    EXPECT_EQ(VQ_Win_DeleteBaseWindowObject(region), 0);
    EXPECT_EQ(VQ_Win_DeleteBaseWindowObject(region), 0) << "a stale handle is ignored";
    EXPECT_TRUE(InShape(a, 50, 40)) << "the window keeps its shape";

    // The foreground window's variant.
    const Window b = MakeWindow(150, 10, 60, 60);
    VQ_Win_SetForegroundBaseWindow(b);
    // With no window argument this shapes the foreground window b; 30x30 corners cut (1,1) while
    // the centre (30,30) remains.
    ASSERT_EQ(VQ_Win_WindowRoundRectRgn(0, 0, 60, 60, 30, 30), 0);
    EXPECT_FALSE(InShape(b, 1, 1));
    EXPECT_TRUE(InShape(b, 30, 30));
}

TEST_F(WindowTest, BorderGrowsTheForegroundWindowAndPaintsBlackBands)
{
    const Window a = MakeWindow(100, 100, 200, 150);
    VQ_Win_SetForegroundBaseWindow(a);
    // The window grows by 10 on every side: 200x150 at (100,100) becomes 220x170 at (90,90).
    ASSERT_EQ(VQ_Win_WindowBorder(), 0);

    const Geometry g = GeometryOf(a);
    EXPECT_EQ(g.x, 90);
    EXPECT_EQ(g.y, 90);
    EXPECT_EQ(g.w, 220u);
    EXPECT_EQ(g.h, 170u);

    struct Case {
        int x, y;
        unsigned long pixel;
    };
    // The old area now spans x 10 to 209 and y 10 to 159; (5,85), (214,85), (110,3) and (110,166)
    // fall in the left, right, top and bottom bands, while (10,10) and (209,159) are the first and
    // last white interior pixels.
    const Case cases[] = {
        {0, 0, kBlack},    {5, 85, kBlack},   {214, 85, kBlack}, {110, 3, kBlack},
        {110, 166, kBlack}, {110, 85, kWhite}, {10, 10, kWhite}, {209, 159, kWhite},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PixelAt(a, c.x, c.y), c.pixel) << c.x << "," << c.y;
}

TEST_F(WindowTest, RelatedWindows)
{
    const Window parent = MakeWindow(10, 10, 200, 200);
    // Created in the order c1, c2, c3, so c3 ends up topmost among the siblings.
    const Window c1 = MakeWindow(0, 0, 10, 10, parent);
    const Window c2 = MakeWindow(20, 0, 10, 10, parent);
    const Window c3 = MakeWindow(40, 0, 10, 10, parent);
    const Window dialog = MakeWindow(300, 10, 50, 50);
    // The transient-for hint makes parent the expected owner of dialog.
    XSetTransientForHint(dpy, dialog, parent);
    XSync(dpy, False);

    struct Case {
        Window window;
        unsigned relation;
        Window expected;
    };
    // Later siblings are stacked above earlier ones.
    const Case cases[] = {
        {c2, VQ_GW_HWNDFIRST, c3}, {c2, VQ_GW_HWNDLAST, c1}, {c3, VQ_GW_HWNDNEXT, c2},
        {c1, VQ_GW_HWNDNEXT, 0},   {c1, VQ_GW_HWNDPREV, c2}, {c3, VQ_GW_HWNDPREV, 0},
        {parent, VQ_GW_CHILD, c3}, {c1, VQ_GW_CHILD, 0},     {dialog, VQ_GW_OWNER, parent},
        {parent, VQ_GW_OWNER, 0},  {c1, VQ_GW_ENABLEDPOPUP, 0}, {0, VQ_GW_CHILD, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VQ_Win_GetBaseWindow(c.window, c.relation), c.expected)
            << c.window << " relation " << c.relation;
}

TEST_F(WindowTest, MemoryContextBitmapIsCopiedOntoTheWindow)
{
    const Window a = MakeWindow(10, 10, 100, 100);
    // The chain is window context, then a compatible memory context and 50x50 bitmap, then
    // selection into memory, then a copy onto the window.
    const HDC windowDc = VQ_Win_GetBaseWindowDC(a);
    ASSERT_NE(windowDc, nullptr);
    const HDC memory = VQ_Win_CreateBaseWindowCompatibleDC(windowDc);
    ASSERT_NE(memory, nullptr);
    const HBITMAP bitmap = VQ_Win_CreateBaseWindowCompatibleBitmap(windowDc, 50, 50);
    ASSERT_NE(bitmap, nullptr);

    const HGDIOBJ defaultBitmap = VQ_Win_SelectBaseWindowObject(memory, bitmap);
    ASSERT_NE(defaultBitmap, nullptr);
    // Only the memory context accepts the bitmap; the window's own context answers with nullptr.
    EXPECT_EQ(VQ_Win_SelectBaseWindowObject(windowDc, bitmap), nullptr)
        << "bitmaps go into memory contexts only";

    // With no position, size or blend, the bitmap is copied to the window's top-left, so (10,10)
    // lies inside the 50x50 copy and (70,70) outside it.
    ASSERT_EQ(VQ_Win_UpdateBaseWindow(a, windowDc, nullptr, nullptr, memory, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(PixelAt(a, 10, 10), kBlack) << "the black bitmap was copied";
    EXPECT_EQ(PixelAt(a, 70, 70), kWhite) << "outside the bitmap the window is unchanged";

    // A selected bitmap is not deleted; once selected out it is.
    EXPECT_EQ(VQ_Win_DeleteBaseWindowObject(bitmap), 0);
    EXPECT_EQ(VQ_Win_SelectBaseWindowObject(memory, defaultBitmap), bitmap);
    EXPECT_EQ(VQ_Win_DeleteBaseWindowObject(bitmap), 0);
    EXPECT_EQ(VQ_Win_SelectBaseWindowObject(memory, bitmap), nullptr) << "deleted";

    const HBRUSH brush = VQ_Win_CreateBaseWindowSolidBrush(VQ_RGB(255, 0, 0));
    // Unlike bitmaps, brushes can be selected into the window's own context, which hands back its
    // default brush.
    const HGDIOBJ defaultBrush = VQ_Win_SelectBaseWindowObject(windowDc, brush);
    EXPECT_NE(defaultBrush, nullptr);
    EXPECT_EQ(VQ_Win_SelectBaseWindowObject(windowDc, defaultBrush), brush);
    EXPECT_EQ(VQ_Win_DeleteBaseWindowObject(brush), 0);

    EXPECT_EQ(VQ_Win_DeleteBaseWindowDC(memory), 0);
    EXPECT_EQ(VQ_Win_ReleaseBaseWindowDC(a, windowDc), 0);
    // The second release of the same context must still return 0.
    EXPECT_EQ(VQ_Win_ReleaseBaseWindowDC(a, windowDc), 0) << "a stale handle is ignored";
}

TEST_F(WindowTest, LayeredUpdateMovesResizesAndAppliesKeyAndAlpha)
{
    const Window a = MakeWindow(10, 10, 100, 100);
    // No source context is given, so this memory context is not tied to a window.
    const HDC memory = VQ_Win_CreateBaseWindowCompatibleDC(nullptr);
    const HBITMAP bitmap = VQ_Win_CreateBaseWindowCompatibleBitmap(memory, 40, 40);
    VQ_Win_SelectBaseWindowObject(memory, bitmap);

    const POINT position{200, 150};
    const SIZE size{80, 60};
    // Fields are operation, flags, constant alpha 127 and alpha format.
    const BLENDFUNCTION blend{0, 0, 127, 0};
    // With both flags and black as the key, one call moves and resizes the window, cuts out the
    // key-coloured area and sets opacity.
    ASSERT_EQ(VQ_Win_UpdateBaseWindow(a, nullptr, &position, &size, memory, nullptr,
                                      VQ_RGB(0, 0, 0), &blend, VQ_ULW_COLORKEY | VQ_ULW_ALPHA),
              0);

    const Geometry g = GeometryOf(a);
    EXPECT_EQ(g.x, 200);
    EXPECT_EQ(g.y, 150);
    EXPECT_EQ(g.w, 80u);
    EXPECT_EQ(g.h, 60u);

    // The bitmap is all key colour: its area becomes a hole, the rest stays.
    EXPECT_FALSE(InShape(a, 10, 10));
    // The 40x40 bitmap covers 0 to 39 on both axes, so (39,39) is the last pixel of the hole and
    // (40,10) the first column past it.
    EXPECT_FALSE(InShape(a, 39, 39));
    EXPECT_TRUE(InShape(a, 40, 10));
    EXPECT_TRUE(InShape(a, 70, 50));

    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Xlib returns format-32 items as unsigned long, hence the cast; the expected value repeats
    // 0x7F (127) in each of its four bytes.
    ASSERT_EQ(XGetWindowProperty(dpy, a, XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False), 0, 1,
                                 False, XA_CARDINAL, &type, &format, &count, &after, &data),
              Success);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(*reinterpret_cast<unsigned long*>(data), 0x7F7F7F7FUL);
    XFree(data);

    VQ_Win_DeleteBaseWindowDC(memory);
    EXPECT_EQ(VQ_Win_DeleteBaseWindowObject(bitmap), 0);
}

TEST_F(WindowTest, ErrorsOfTheWindowSystemAreNotReported)
{
    // A window that does not exist: X answers with errors, the helpers with 0.
    const Window gone = MakeWindow(10, 10, 10, 10);
    XDestroyWindow(dpy, gone);
    // Cleared so TearDown does not destroy the window a second time.
    windows.clear();
    XSync(dpy, False);
    // X errors from the destroyed window are not passed on: these calls give 0 or null, while a
    // region is still made for it and must be freed.
    EXPECT_EQ(VQ_Win_SendBaseWindowMessage(gone, 1, 2, 3), 0);
    EXPECT_EQ(VQ_Win_SetForegroundBaseWindow(gone), 0);
    EXPECT_EQ(VQ_Win_GetBaseWindow(gone, VQ_GW_CHILD), 0u);
    EXPECT_EQ(VQ_Win_GetBaseWindowDC(gone), nullptr);
    const HRGN region = VQ_Win_CreateBaseWindowRoundRectRgn(gone, 0, 0, 5, 5, 2, 2);
    EXPECT_NE(region, nullptr);
    VQ_Win_DeleteBaseWindowObject(region);
}

} // namespace
