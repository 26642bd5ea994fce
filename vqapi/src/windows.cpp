/*
 * Carries out window-handle and drawing-context calls on an X11 connection. Device contexts and
 * drawing objects are heap structures handed out as handles and remembered in g_contexts and
 * g_objects, so a call can reject a stale or unknown handle. Most entry points route through Run,
 * RunOn or Make, which refuse work before VQ_DLLInit, pick the caller's or the library's own
 * display, and wrap the X requests in an ErrorTrap that swallows their errors and syncs on exit.
 * Selection counts and the owner field tie bitmaps, brushes and pens to the contexts using them,
 * and deletion is skipped while an object is selected or owned.
 */
#include "vqapi/vqapi.h"

#include "library.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Decides which fields of a drawing object carry meaning and how selection treats it.
enum class Kind { Bitmap, Brush, Pen, Region };

} // namespace

// One record serves all four kinds: bitmaps use dpy, pixmap, width, height and depth; brushes and
// pens use colour; regions use dpy and region. A zero pixmap or null region means nothing to
// release, which FreeObject relies on.
struct VQ_DrawingObject {
    Kind kind;
    bool stock = false;                   // process-wide default, never deleted
    VQ_DeviceContext* owner = nullptr;    // the context whose default bitmap this is
    int selections = 0;                   // contexts it is selected into
    // Connection the pixmap or region was made on; null for brushes, which therefore need no
    // connection to delete.
    Display* dpy = nullptr;
    Pixmap pixmap = 0;
    int width = 0;
    int height = 0;
    unsigned depth = 0;
    // Red sits in the low byte and blue in bits 16 to 23, the layout PixelOf reads.
    VQ_COLORREF colour = 0;
    Region region = nullptr;
};

// drawable is where drawing lands: the window for a window context, or the selected bitmap's
// pixmap for a memory context. brush and pen start at the stock objects, and bitmap and
// defaultBitmap are set only for memory contexts.
struct VQ_DeviceContext {
    Display* dpy = nullptr;
    Drawable drawable = 0;
    // Created with the context and freed by FreeContext; selecting a brush or pen sets its
    // foreground, and selecting a region sets its clip.
    GC gc = nullptr;
    unsigned depth = 0;
    // Only memory contexts accept bitmaps, and they are deleted rather than released.
    bool memory = false;
    VQ_DrawingObject* bitmap = nullptr;
    VQ_DrawingObject* defaultBitmap = nullptr;
    VQ_DrawingObject* brush = nullptr;
    VQ_DrawingObject* pen = nullptr;
};

namespace {

// Pixels added on each side of the foreground window by VQ_Win_WindowBorder.
constexpr int kBorderWidth = 10;
// _NET_WM_MOVERESIZE action for a move driven by the pointer; kSourceApplication is the source
// indication for a normal application in EWMH requests.
constexpr long kMoveResizeMove = 8;
constexpr long kSourceApplication = 1;

// Opened on first need from the DISPLAY environment and kept for the process; a failed open leaves
// it null, so the next call tries again.
Display* g_ownDisplay = nullptr;
// Set by VQ_Win_SetBaseWindowDisplay and preferred over the library's own connection while it is
// not null.
Display* g_callerDisplay = nullptr;

// Handles are checked against these before use.
std::unordered_set<VQ_DeviceContext*> g_contexts;
std::unordered_set<VQ_DrawingObject*> g_objects;

// Stock objects shared by every context; the values follow field order, so both are stock,
// unowned, uncounted and without a connection, white and black respectively. They are never put in
// g_objects, and Valid accepts them by address.
VQ_DrawingObject g_whiteBrush{Kind::Brush, true, nullptr, 0, nullptr, 0, 0, 0, 0, 0xFFFFFF, nullptr};
VQ_DrawingObject g_blackPen{Kind::Pen, true, nullptr, 0, nullptr, 0, 0, 0, 0, 0x000000, nullptr};

// A null result means no display could be reached; RunOn and Make then return without calling
// their helper.
Display* CurrentDisplay()
{
    if (g_callerDisplay != nullptr)
        return g_callerDisplay;
    if (g_ownDisplay == nullptr)
        g_ownDisplay = XOpenDisplay(nullptr);
    return g_ownDisplay;
}

// Membership in g_contexts is the only check, so a context is refused once FreeContext has erased
// it.
bool Valid(VQ_DeviceContext* dc)
{
    return dc != nullptr && g_contexts.count(dc) != 0;
}

bool Valid(VQ_DrawingObject* object)
{
    return object == &g_whiteBrush || object == &g_blackPen ||
           (object != nullptr && g_objects.count(object) != 0);
}

// Keeps X errors caused by the library's own requests from reaching the
// program's error handler (whose default ends the process); errors of the
// program's earlier requests on a shared connection still go there. Waits
// for the server on the way out.
class ErrorTrap {
public:
    // Errors whose serial is at or after NextRequest at construction come from requests made under
    // the trap. The display, first serial and saved handler are static because an X error handler
    // receives no user data, so traps are not nested: each entry point makes at most one.
    explicit ErrorTrap(Display* dpy) : dpy_(dpy)
    {
        s_dpy = dpy;
        s_first = NextRequest(dpy);
        s_previous = XSetErrorHandler(&ErrorTrap::Handle);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    ~ErrorTrap()
    {
        // XSync comes first so errors from the trapped requests arrive while Handle is still
        // installed; restoring the old handler before the sync would pass them on.
        XSync(dpy_, False);
        XSetErrorHandler(s_previous);
        s_dpy = nullptr;
    }

private:
    static int Handle(Display* dpy, XErrorEvent* error)
    {
        // Returning 0 drops the error.
        if (dpy == s_dpy && error->serial >= s_first)
            return 0;
        return s_previous != nullptr ? s_previous(dpy, error) : 0;
    }

    Display* dpy_;
    static inline Display* s_dpy = nullptr;
    static inline unsigned long s_first = 0;
    static inline XErrorHandler s_previous = nullptr;
};

// Runs a window helper with an int result on the given connection.
template <typename F>
int RunOn(Display* dpy, F&& f)
{
    if (!vqapi::Initialised())
        return VQ_RESULT_NOT_INITIALISED;
    try {
        // A null connection returns VQ_RESULT_OK without calling f.
        if (dpy == nullptr)
            return VQ_RESULT_OK;
        // The trap lives across the call to f, so its destructor's XSync runs before the result is
        // returned.
        ErrorTrap trap(dpy);
        f(dpy);
        return VQ_RESULT_OK;
    } catch (...) {
        return VQ_RESULT_FAILED;
    }
}

template <typename F>
int Run(F&& f)
{
    // Checked here as well as in RunOn so an uninitialised call does not open a display
    // connection.
    if (!vqapi::Initialised())
        return VQ_RESULT_NOT_INITIALISED;
    return RunOn(CurrentDisplay(), std::forward<F>(f));
}

// Runs a window helper that hands out a handle; null on any failure.
template <typename H, typename F>
H Make(Display* dpy, F&& f)
{
    if (!vqapi::Initialised())
        return H{};
    try {
        // No display gives the null or zero handle, the same as a failure.
        if (dpy == nullptr)
            return H{};
        ErrorTrap trap(dpy);
        // The trap's XSync runs as this return unwinds, after f has built the handle.
        return f(dpy);
    } catch (...) {
        return H{};
    }
}

template <typename H, typename F>
H Make(F&& f)
{
    if (!vqapi::Initialised())
        return H{};
    return Make<H>(CurrentDisplay(), std::forward<F>(f));
}

// Creates the atom when it does not exist yet, unlike the lookups in ForegroundWindow and
// HasProperty, which pass True and treat None as absent.
Atom AtomOf(Display* dpy, const char* name)
{
    return XInternAtom(dpy, name, False);
}

// window names the window the message is about and destination the window it is sent to; format 32
// makes the five data entries longs.
void SendClientMessage(Display* dpy, Window destination, Window window, Atom type,
                       const long (&data)[5], long mask)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = dpy;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (int i = 0; i < 5; ++i)
        event.xclient.data.l[i] = data[i];
    XSendEvent(dpy, destination, False, mask, &event);
}

// Prefers the window manager's _NET_ACTIVE_WINDOW on the root window; a missing atom, a missing or
// malformed property or a zero value falls back to the input focus, and a focus of None or
// PointerRoot gives 0.
Window ForegroundWindow(Display* dpy)
{
    const Window root = DefaultRootWindow(dpy);
    const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        Window window = 0;
        if (XGetWindowProperty(dpy, root, active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr) {
            if (type == XA_WINDOW && format == 32 && count == 1)
                window = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        if (window != 0)
            return window;
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus == None || focus == PointerRoot)
        return 0;
    return focus;
}

bool HasProperty(Display* dpy, Window window, const char* name)
{
    const Atom atom = XInternAtom(dpy, name, True);
    if (atom == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Asking for zero bytes fetches only the type; a type of None means the window lacks the
    // property.
    const bool found = XGetWindowProperty(dpy, window, atom, 0, 0, False, AnyPropertyType, &type,
                                          &format, &count, &after, &data) == Success &&
                       type != None;
    if (data != nullptr)
        XFree(data);
    return found;
}

// The window's children from bottom to top, and its parent.
std::vector<Window> Children(Display* dpy, Window window, Window* parent = nullptr)
{
    Window root = 0;
    Window parentWindow = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> result;
    // On failure the result is empty and *parent is left as it was, so callers initialise it to 0.
    if (XQueryTree(dpy, window, &root, &parentWindow, &children, &count) != 0) {
        result.assign(children, children + count);
        if (parent != nullptr)
            *parent = parentWindow;
    }
    if (children != nullptr)
        XFree(children);
    return result;
}

// XRectangle holds short positions and unsigned short sizes, so values are clamped rather than
// wrapped: 40000 becomes 32767, and a size of -5 becomes 0.
short ClampShort(long v)
{
    return static_cast<short>(std::clamp<long>(v, SHRT_MIN, SHRT_MAX));
}

unsigned short ClampUShort(long v)
{
    return static_cast<unsigned short>(std::clamp<long>(v, 0, USHRT_MAX));
}

// A rectangle with quarter-ellipse corners, right and bottom exclusive, built
// row by row; rows with the same inset are merged into one rectangle.
Region RoundRectRegion(int left, int top, int right, int bottom, int cornerWidth, int cornerHeight)
{
    // Swapped edges are accepted, and a zero width or height gives an empty region.
    if (right < left)
        std::swap(left, right);
    if (bottom < top)
        std::swap(top, bottom);
    Region region = XCreateRegion();
    const long width = static_cast<long>(right) - left;
    const long height = static_cast<long>(bottom) - top;
    if (width <= 0 || height <= 0)
        return region;
    // rx and ry are the corner ellipse's semi-axes: half the corner size, with the size capped at
    // the rectangle's width or height.
    const double rx = static_cast<double>(std::min<long>(std::abs(cornerWidth), width)) / 2;
    const double ry = static_cast<double>(std::min<long>(std::abs(cornerHeight), height)) / 2;

    auto insetOf = [&](long row) -> long {
        if (rx <= 0 || ry <= 0)
            return 0;
        // Measures at the middle of the row. With rx = ry = 5 and height 10, row 0 has yc = 0.5,
        // dy = 4.5, f = 0.9 and inset 5 - 5*sqrt(0.19), rounding to 3; row 4 has dy = 0.5 and
        // rounds to 0.
        const double yc = static_cast<double>(row) + 0.5;
        double dy = 0;
        if (yc < ry)
            dy = ry - yc;
        else if (yc > static_cast<double>(height) - ry)
            dy = yc - (static_cast<double>(height) - ry);
        if (dy <= 0)
            return 0;
        const double f = dy / ry;
        return std::lround(rx - rx * std::sqrt(std::max(0.0, 1 - f * f)));
    };

    // runStart and runInset describe the current band of rows sharing one inset; row 0 opens the
    // first band, so the loop begins at 1.
    long runStart = 0;
    long runInset = insetOf(0);
    auto flush = [&](long runEnd) {
        // A band whose inset uses up the whole width adds nothing.
        const long w = width - 2 * runInset;
        if (w <= 0)
            return;
        XRectangle rect{ClampShort(left + runInset), ClampShort(top + runStart), ClampUShort(w),
                        ClampUShort(runEnd - runStart)};
        XUnionRectWithRegion(&rect, region, region);
    };
    for (long row = 1; row < height; ++row) {
        const long inset = insetOf(row);
        if (inset != runInset) {
            flush(row);
            runStart = row;
            runInset = inset;
        }
    }
    // Closes the last band at the bottom edge.
    flush(height);
    return region;
}

// Does nothing for window 0 or when the server lacks the shape extension. The clear with exposures
// True makes the window repaint inside its new shape.
void ShapeWindow(Display* dpy, Window window, Region region)
{
    int eventBase = 0;
    int errorBase = 0;
    if (window == 0 || !XShapeQueryExtension(dpy, &eventBase, &errorBase))
        return;
    XShapeCombineRegion(dpy, window, ShapeBounding, 0, 0, region, ShapeSet);
    XClearArea(dpy, window, 0, 0, 0, 0, True);
}

// Turning graphics_exposures off keeps XCopyArea from queuing GraphicsExpose or NoExpose events.
GC PlainGC(Display* dpy, Drawable drawable)
{
    XGCValues values{};
    values.graphics_exposures = False;
    return XCreateGC(dpy, drawable, GCGraphicsExposures, &values);
}

// The pixel of a colour on the default visual of the screen.
unsigned long PixelOf(Display* dpy, VQ_COLORREF colour)
{
    const int screen = DefaultScreen(dpy);
    Visual* visual = DefaultVisual(dpy, screen);
    const unsigned red = colour & 0xFF;
    const unsigned green = (colour >> 8) & 0xFF;
    const unsigned blue = (colour >> 16) & 0xFF;
    // On true- and direct-colour visuals the pixel is built from the channel masks: place finds a
    // mask's lowest set bit and width, then rescales the 8-bit value; a 0xF800 mask has shift 11
    // and width 5, so 255 becomes 31 and then 0xF800.
    if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
        auto place = [](unsigned value, unsigned long mask) {
            if (mask == 0)
                return 0UL;
            int shift = 0;
            while (((mask >> shift) & 1UL) == 0)
                ++shift;
            unsigned long bits = mask >> shift;
            int width = 0;
            while ((bits >> width) & 1UL)
                ++width;
            const unsigned long scaled =
                width >= 8 ? static_cast<unsigned long>(value) << (width - 8)
                           : static_cast<unsigned long>(value) >> (8 - width);
            return (scaled << shift) & mask;
        };
        return place(red, visual->red_mask) | place(green, visual->green_mask) |
               place(blue, visual->blue_mask);
    }
    XColor c{};
    // Other visuals allocate from the default colormap; multiplying by 257 stretches 0..255 onto
    // 0..65535. When no cell can be had, black stands in for colour 0 and white for any other.
    c.red = static_cast<unsigned short>(red * 257);
    c.green = static_cast<unsigned short>(green * 257);
    c.blue = static_cast<unsigned short>(blue * 257);
    if (XAllocColor(dpy, DefaultColormap(dpy, screen), &c) != 0)
        return c.pixel;
    return colour == 0 ? BlackPixel(dpy, screen) : WhitePixel(dpy, screen);
}

// Stock objects carry no count, and a count never drops below zero.
void ReleaseSelection(VQ_DrawingObject* object)
{
    if (object != nullptr && !object->stock && object->selections > 0)
        --object->selections;
}

// Erased from g_objects before deletion so Valid refuses the handle afterwards. The pixmap and
// region are released on object->dpy, the connection that made them.
void FreeObject(VQ_DrawingObject* object)
{
    if (object->pixmap != 0)
        XFreePixmap(object->dpy, object->pixmap);
    if (object->region != nullptr)
        XDestroyRegion(object->region);
    g_objects.erase(object);
    delete object;
}

// A selected bitmap other than the default only loses its count, since it stays the caller's to
// delete; the default bitmap belongs to this context and is freed with it.
void FreeContext(VQ_DeviceContext* dc)
{
    if (dc->bitmap != dc->defaultBitmap)
        ReleaseSelection(dc->bitmap);
    ReleaseSelection(dc->brush);
    ReleaseSelection(dc->pen);
    if (dc->defaultBitmap != nullptr)
        FreeObject(dc->defaultBitmap);
    XFreeGC(dc->dpy, dc->gc);
    g_contexts.erase(dc);
    delete dc;
}

// The GC is made on the drawable so it matches its depth and screen. New contexts point at the
// stock white brush and black pen, while the GC foreground stays at the X default of 0 until a
// brush or pen is selected.
VQ_DeviceContext* NewContext(Display* dpy, Drawable drawable, unsigned depth)
{
    auto* dc = new VQ_DeviceContext;
    dc->dpy = dpy;
    dc->drawable = drawable;
    dc->depth = depth;
    dc->gc = PlainGC(dpy, drawable);
    dc->brush = &g_whiteBrush;
    dc->pen = &g_blackPen;
    g_contexts.insert(dc);
    return dc;
}

// Pixmap contents start undefined, so the whole area is filled with pixel value 0; callers pass
// positive sizes.
VQ_DrawingObject* NewBitmap(Display* dpy, Drawable like, int width, int height, unsigned depth)
{
    const Pixmap pixmap = XCreatePixmap(dpy, like, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), depth);
    GC gc = PlainGC(dpy, pixmap);
    XSetForeground(dpy, gc, 0);
    XFillRectangle(dpy, pixmap, gc, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XFreeGC(dpy, gc);
    auto* object = new VQ_DrawingObject{Kind::Bitmap};
    object->dpy = dpy;
    object->pixmap = pixmap;
    object->width = width;
    object->height = height;
    object->depth = depth;
    g_objects.insert(object);
    return object;
}

// Pixels of the source equal to the key become holes in the window's shape.
void ApplyColourKey(Display* dpy, Window window, Drawable source, int sx, int sy, unsigned width,
                    unsigned height, VQ_COLORREF key)
{
    // Does nothing without the shape extension or when the source's size cannot be read.
    int eventBase = 0;
    int errorBase = 0;
    if (!XShapeQueryExtension(dpy, &eventBase, &errorBase))
        return;
    Window root = 0;
    int gx = 0;
    int gy = 0;
    unsigned sw = 0;
    unsigned sh = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (XGetGeometry(dpy, source, &root, &gx, &gy, &sw, &sh, &border, &depth) == 0)
        return;
    // Only the part of the copied area that lies inside the source has pixels.
    const long x0 = std::max<long>(sx, 0);
    const long y0 = std::max<long>(sy, 0);
    const long x1 = std::min<long>(static_cast<long>(sx) + width, sw);
    const long y1 = std::min<long>(static_cast<long>(sy) + height, sh);

    // The mask covers the copied area and starts fully set, so parts outside the source stay
    // opaque; key pixels are then cleared to 0, which XShapeCombineMask turns into holes.
    const Pixmap mask = XCreatePixmap(dpy, window, width, height, 1);
    GC gc = XCreateGC(dpy, mask, 0, nullptr);
    XSetForeground(dpy, gc, 1);
    XFillRectangle(dpy, mask, gc, 0, 0, width, height);
    if (x1 > x0 && y1 > y0) {
        XImage* image = XGetImage(dpy, source, static_cast<int>(x0), static_cast<int>(y0),
                                  static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                                  AllPlanes, ZPixmap);
        if (image != nullptr) {
            Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
            // Only the colour bits are compared, so padding or alpha bits in the image cannot
            // spoil a match; a visual with no masks compares every bit.
            unsigned long significant = visual->red_mask | visual->green_mask | visual->blue_mask;
            if (significant == 0)
                significant = ~0UL;
            const unsigned long keyPixel = PixelOf(dpy, key) & significant;
            std::vector<XRectangle> holes;
            for (long y = 0; y < y1 - y0; ++y) {
                long run = -1;
                // Running x one past the row end acts as a non-key sentinel that closes a run
                // reaching the right edge.
                for (long x = 0; x <= x1 - x0; ++x) {
                    const bool isKey = x < x1 - x0 &&
                                       (XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) &
                                        significant) == keyPixel;
                    if (isKey && run < 0)
                        run = x;
                    if (!isKey && run >= 0) {
                        // Runs are moved from image coordinates into the copied area: when sx is
                        // -5, x0 is 0 and image column 0 lands at mask column 5.
                        holes.push_back({ClampShort(x0 - sx + run), ClampShort(y0 - sy + y),
                                         ClampUShort(x - run), 1});
                        run = -1;
                    }
                }
            }
            XDestroyImage(image);
            XSetForeground(dpy, gc, 0);
            if (!holes.empty())
                XFillRectangles(dpy, mask, gc, holes.data(), static_cast<int>(holes.size()));
        }
    }
    XShapeCombineMask(dpy, window, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, mask);
}

} // namespace

// Null sends later calls back to the library's own connection; contexts and objects keep the
// connection they were made on.
extern "C" VQAPI_EXPORT void VQ_Win_SetBaseWindowDisplay(void* display)
{
    g_callerDisplay = static_cast<Display*>(display);
}

extern "C" VQAPI_EXPORT int VQ_Win_SendBaseWindowMessage(VQ_HWND window, unsigned int message,
                                                         VQ_WPARAM wparam, VQ_LPARAM lparam)
{
    return Run([&](Display* dpy) {
        const auto w = static_cast<uint64_t>(wparam);
        const auto l = static_cast<uint64_t>(lparam);
        // wparam and lparam are split into low and high 32-bit halves so 64-bit values survive the
        // message; a wparam of 0x100000002 sends 2 and then 1.
        const long data[5] = {static_cast<long>(message), static_cast<long>(w & 0xFFFFFFFFU),
                              static_cast<long>(w >> 32), static_cast<long>(l & 0xFFFFFFFFU),
                              static_cast<long>(l >> 32)};
        // An empty mask delivers the event to the client that created the window.
        SendClientMessage(dpy, window, window, AtomOf(dpy, "VQ_WINDOW_MESSAGE"), data, NoEventMask);
    });
}

extern "C" VQAPI_EXPORT int VQ_Win_ReleaseBaseWindowCapture(void)
{
    // Releases a pointer grab held by this client; grabs held by other clients are not touched.
    return Run([](Display* dpy) { XUngrabPointer(dpy, CurrentTime); });
}

extern "C" VQAPI_EXPORT VQ_HRGN VQ_Win_CreateBaseWindowRoundRectRgn(VQ_HWND window, int left,
                                                                    int top, int right,
                                                                    int bottom, int cornerWidth,
                                                                    int cornerHeight)
{
    return Make<VQ_HRGN>([&](Display* dpy) {
        // The region stays with the returned handle until VQ_Win_DeleteBaseWindowObject, while the
        // server keeps its own copy as the window's shape; window 0 only creates the region.
        auto* object = new VQ_DrawingObject{Kind::Region};
        object->dpy = dpy;
        object->region = RoundRectRegion(left, top, right, bottom, cornerWidth, cornerHeight);
        g_objects.insert(object);
        ShapeWindow(dpy, window, object->region);
        return object;
    });
}

extern "C" VQAPI_EXPORT VQ_HWND VQ_Win_GetBaseWindow(VQ_HWND window, unsigned int relation)
{
    return Make<VQ_HWND>([&](Display* dpy) -> VQ_HWND {
        if (window == 0)
            return 0;
        switch (relation) {
        // The owner is the WM_TRANSIENT_FOR hint; a window without it gives 0.
        case VQ_GW_OWNER: {
            Window owner = 0;
            return XGetTransientForHint(dpy, window, &owner) != 0 ? owner : 0;
        }
        case VQ_GW_CHILD: {
            const auto children = Children(dpy, window);
            // The topmost child, which X lists last.
            return children.empty() ? 0 : children.back();
        }
        case VQ_GW_HWNDFIRST:
        case VQ_GW_HWNDLAST:
        case VQ_GW_HWNDNEXT:
        case VQ_GW_HWNDPREV: {
            Window parent = 0;
            Children(dpy, window, &parent);
            // No parent, as for the root or when the query fails, gives 0.
            if (parent == 0)
                return 0;
            // X lists siblings bottom to top; the relations count top to bottom.
            const auto siblings = Children(dpy, parent);
            if (siblings.empty())
                return 0;
            if (relation == VQ_GW_HWNDFIRST)
                return siblings.back();
            if (relation == VQ_GW_HWNDLAST)
                return siblings.front();
            const auto it = std::find(siblings.begin(), siblings.end(), window);
            if (it == siblings.end())
                return 0;
            // NEXT is the sibling just below, one step earlier in the list; PREV is the one just
            // above.
            if (relation == VQ_GW_HWNDNEXT)
                return it == siblings.begin() ? 0 : *(it - 1);
            return it + 1 == siblings.end() ? 0 : *(it + 1);
        }
        default:
            return 0;
        }
    });
}

extern "C" VQAPI_EXPORT VQ_HWND VQ_Win_GetForegroundBaseWindow(void)
{
    return Make<VQ_HWND>([](Display* dpy) { return ForegroundWindow(dpy); });
}

extern "C" VQAPI_EXPORT int VQ_Win_SetForegroundBaseWindow(VQ_HWND window)
{
    return Run([&](Display* dpy) {
        if (window == 0)
            return;
        // An EWMH activation request, sent to the root with the substructure masks so the window
        // manager receives it, marked as coming from an application.
        const long data[5] = {kSourceApplication, CurrentTime, 0, 0, 0};
        SendClientMessage(dpy, DefaultRootWindow(dpy), window, AtomOf(dpy, "_NET_ACTIVE_WINDOW"),
                          data, SubstructureRedirectMask | SubstructureNotifyMask);
        XRaiseWindow(dpy, window);
        XWindowAttributes attributes{};
        // XSetInputFocus on a window that is not viewable is a BadMatch error, so focus is set
        // only for a mapped, viewable window.
        if (XGetWindowAttributes(dpy, window, &attributes) != 0 &&
            attributes.map_state == IsViewable)
            XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
    });
}

extern "C" VQAPI_EXPORT int VQ_Win_DeleteBaseWindowObject(VQ_HGDIOBJ object)
{
    if (!vqapi::Initialised())
        return VQ_RESULT_NOT_INITIALISED;
    // Stock objects, a context's default bitmap, objects still selected anywhere and unknown
    // handles are all left in place, with VQ_RESULT_OK returned.
    if (!Valid(object) || object->stock || object->owner != nullptr || object->selections > 0)
        return VQ_RESULT_OK;
    if (object->dpy == nullptr) {
        // Brushes and pens hold no window system resource.
        FreeObject(object);
        return VQ_RESULT_OK;
    }
    // Pixmaps and regions are freed on the connection that made them, not on the current one.
    return RunOn(object->dpy, [&](Display*) { FreeObject(object); });
}

extern "C" VQAPI_EXPORT VQ_HGDIOBJ VQ_Win_SelectBaseWindowObject(VQ_HDC dc, VQ_HGDIOBJ object)
{
    if (!vqapi::Initialised() || !Valid(dc) || !Valid(object))
        return nullptr;
    return Make<VQ_HGDIOBJ>(dc->dpy, [&](Display* dpy) -> VQ_HGDIOBJ {
        switch (object->kind) {
        case Kind::Bitmap: {
            if (object == dc->bitmap)
                return object;
            // A bitmap lives in one memory context at a time, at that context's depth.
            if (!dc->memory || object->selections > 0 || object->depth != dc->depth ||
                (object->owner != nullptr && object->owner != dc))
                return nullptr;
            // The previous bitmap's count drops and its handle is returned so it can be selected
            // again later; drawable moves to the new pixmap so later drawing lands in it.
            VQ_DrawingObject* previous = dc->bitmap;
            ReleaseSelection(previous);
            ++object->selections;
            dc->bitmap = object;
            dc->drawable = object->pixmap;
            return previous;
        }
        case Kind::Brush:
        case Kind::Pen: {
            // Brush and pen share the GC's single foreground, so whichever of the two was selected
            // last decides the drawing colour.
            VQ_DrawingObject*& slot = object->kind == Kind::Brush ? dc->brush : dc->pen;
            VQ_DrawingObject* previous = slot;
            if (previous == object)
                return previous;
            ReleaseSelection(previous);
            if (!object->stock)
                ++object->selections;
            slot = object;
            XSetForeground(dpy, dc->gc, PixelOf(dpy, object->colour));
            return previous;
        }
        case Kind::Region:
            // A region only sets the GC's clip; the context keeps no reference or count for it,
            // and null is returned instead of a previous region.
            XSetRegion(dpy, dc->gc, object->region);
            return nullptr;
        }
        return nullptr;
    });
}

extern "C" VQAPI_EXPORT int VQ_Win_DeleteBaseWindowDC(VQ_HDC dc)
{
    if (!vqapi::Initialised())
        return VQ_RESULT_NOT_INITIALISED;
    // Window and memory contexts are deleted alike; an unknown handle is ignored.
    if (!Valid(dc))
        return VQ_RESULT_OK;
    return RunOn(dc->dpy, [&](Display*) { FreeContext(dc); });
}

extern "C" VQAPI_EXPORT VQ_HDC VQ_Win_CreateBaseWindowCompatibleDC(VQ_HDC dc)
{
    // A null dc bases the new context on the root window and the default depth; a non-null one
    // must be valid and lends its connection, drawable and depth.
    if (!vqapi::Initialised() || (dc != nullptr && !Valid(dc)))
        return nullptr;
    Display* display = dc != nullptr ? dc->dpy : CurrentDisplay();
    return Make<VQ_HDC>(display, [&](Display* dpy) -> VQ_HDC {
        const Drawable like = dc != nullptr ? dc->drawable : DefaultRootWindow(dpy);
        const unsigned depth =
            dc != nullptr ? dc->depth : static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy)));
        // Each memory context starts with a 1x1 bitmap it owns; the owner field and a count of 1
        // keep it from being deleted or selected elsewhere, and FreeContext frees it with the
        // context.
        VQ_DrawingObject* bitmap = NewBitmap(dpy, like, 1, 1, depth);
        VQ_DeviceContext* memory = NewContext(dpy, bitmap->pixmap, depth);
        memory->memory = true;
        memory->bitmap = bitmap;
        memory->defaultBitmap = bitmap;
        bitmap->owner = memory;
        bitmap->selections = 1;
        return memory;
    });
}

extern "C" VQAPI_EXPORT int VQ_Win_ReleaseBaseWindowDC(VQ_HWND /*window*/, VQ_HDC dc)
{
    if (!vqapi::Initialised())
        return VQ_RESULT_NOT_INITIALISED;
    // Memory contexts are deleted, not released.
    if (!Valid(dc) || dc->memory)
        return VQ_RESULT_OK;
    return RunOn(dc->dpy, [&](Display*) { FreeContext(dc); });
}

extern "C" VQAPI_EXPORT int VQ_Win_UpdateBaseWindow(VQ_HWND window, VQ_HDC /*destinationDc*/,
                                                    const VQ_POINT* position, const VQ_SIZE* size,
                                                    VQ_HDC sourceDc, const VQ_POINT* sourcePoint,
                                                    VQ_COLORREF colourKey,
                                                    const VQ_BLENDFUNCTION* blend, uint32_t flags)
{
    return Run([&](Display* dpy) {
        if (window == 0)
            return;
        // A size counts only when both sides are positive; position and size each move or resize
        // the window alone when the other is absent.
        const bool sized = size != nullptr && size->cx > 0 && size->cy > 0;
        if (position != nullptr && sized)
            XMoveResizeWindow(dpy, window, position->x, position->y,
                              static_cast<unsigned>(size->cx), static_cast<unsigned>(size->cy));
        else if (position != nullptr)
            XMoveWindow(dpy, window, position->x, position->y);
        else if (sized)
            XResizeWindow(dpy, window, static_cast<unsigned>(size->cx),
                          static_cast<unsigned>(size->cy));

        // The source context must be known and on the same connection, since XCopyArea cannot
        // cross displays.
        if (Valid(sourceDc) && sourceDc->dpy == dpy) {
            unsigned width = 0;
            unsigned height = 0;
            // Without a usable size the copy covers the window's current geometry.
            if (sized) {
                width = static_cast<unsigned>(size->cx);
                height = static_cast<unsigned>(size->cy);
            } else {
                Window root = 0;
                int x = 0;
                int y = 0;
                unsigned border = 0;
                unsigned depth = 0;
                XGetGeometry(dpy, window, &root, &x, &y, &width, &height, &border, &depth);
            }
            const int sx = sourcePoint != nullptr ? sourcePoint->x : 0;
            const int sy = sourcePoint != nullptr ? sourcePoint->y : 0;
            if (width > 0 && height > 0) {
                GC gc = PlainGC(dpy, window);
                // Copies from (sx, sy) in the source to the window's top-left corner.
                XCopyArea(dpy, sourceDc->drawable, window, gc, sx, sy, width, height, 0, 0);
                XFreeGC(dpy, gc);
                if ((flags & VQ_ULW_COLORKEY) != 0)
                    ApplyColourKey(dpy, window, sourceDc->drawable, sx, sy, width, height,
                                   colourKey);
            }
        }

        if ((flags & VQ_ULW_ALPHA) != 0 && blend != nullptr) {
            const Atom opacity = AtomOf(dpy, "_NET_WM_WINDOW_OPACITY");
            // Full opacity removes the property; other values spread the 8-bit alpha over 32 bits,
            // so 0x80 becomes 0x80808080, the scale _NET_WM_WINDOW_OPACITY uses.
            if (blend->SourceConstantAlpha == 0xFF) {
                XDeleteProperty(dpy, window, opacity);
            } else {
                const unsigned long value = blend->SourceConstantAlpha * 0x01010101UL;
                XChangeProperty(dpy, window, opacity, XA_CARDINAL, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&value), 1);
            }
        }
    });
}

extern "C" VQAPI_EXPORT VQ_HDC VQ_Win_GetBaseWindowDC(VQ_HWND window)
{
    return Make<VQ_HDC>([&](Display* dpy) -> VQ_HDC {
        // Window 0 gives a context on the root window; the depth comes from the window's
        // attributes, and a window that cannot be queried gives null.
        const Window target = window != 0 ? window : DefaultRootWindow(dpy);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(dpy, target, &attributes) == 0)
            return nullptr;
        return NewContext(dpy, target, static_cast<unsigned>(attributes.depth));
    });
}

extern "C" VQAPI_EXPORT int VQ_Win_WindowBorder(void)
{
    return Run([](Display* dpy) {
        // Grows the foreground window by kBorderWidth on each side and moves it up and left by the
        // same amount, so the old contents keep their screen place: a 200x100 window at (50, 40)
        // becomes 220x120 at (40, 30). The four bands are then painted black once, straight onto
        // the window.
        const Window window = ForegroundWindow(dpy);
        if (window == 0)
            return;
        Window root = 0;
        int x = 0;
        int y = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        if (XGetGeometry(dpy, window, &root, &x, &y, &width, &height, &border, &depth) == 0)
            return;
        Window parent = 0;
        Children(dpy, window, &parent);
        // A managed top-level window is placed in root coordinates; the window
        // manager's frame is its parent then.
        if (parent != root && HasProperty(dpy, window, "WM_STATE")) {
            Window child = 0;
            XTranslateCoordinates(dpy, window, root, 0, 0, &x, &y, &child);
        }
        const int b = kBorderWidth;
        const unsigned w = width + 2 * b;
        const unsigned h = height + 2 * b;
        XMoveResizeWindow(dpy, window, x - b, y - b, w, h);

        GC gc = PlainGC(dpy, window);
        XSetForeground(dpy, gc, PixelOf(dpy, VQ_RGB(0, 0, 0)));
        XRectangle bands[4] = {
            {0, 0, static_cast<unsigned short>(b), ClampUShort(h)},
            {0, 0, ClampUShort(w), static_cast<unsigned short>(b)},
            {ClampShort(static_cast<long>(w) - b), 0, static_cast<unsigned short>(b), ClampUShort(h)},
            {0, ClampShort(static_cast<long>(h) - b), ClampUShort(w), static_cast<unsigned short>(b)},
        };
        XFillRectangles(dpy, window, gc, bands, 4);
        XFreeGC(dpy, gc);
    });
}

extern "C" VQAPI_EXPORT int VQ_Win_WindowRoundRectRgn(int left, int top, int right, int bottom,
                                                      int cornerWidth, int cornerHeight)
{
    return Run([&](Display* dpy) {
        const Window window = ForegroundWindow(dpy);
        if (window == 0)
            return;
        // Coordinates are relative to the foreground window's own origin.
        Region region = RoundRectRegion(left, top, right, bottom, cornerWidth, cornerHeight);
        ShapeWindow(dpy, window, region);
        // The server keeps its own copy of the shape.
        XDestroyRegion(region);
    });
}

extern "C" VQAPI_EXPORT int VQ_Win_MoveWindowPostion(int /*unused*/)
{
    return Run([](Display* dpy) {
        // Any pointer grab held by this client is released first, since the window manager has to
        // grab the pointer itself to run the move.
        XUngrabPointer(dpy, CurrentTime);
        const Window window = ForegroundWindow(dpy);
        if (window == 0)
            return;
        const Window root = DefaultRootWindow(dpy);
        Window rootReturn = 0;
        Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int winX = 0;
        int winY = 0;
        unsigned mask = 0;
        XQueryPointer(dpy, root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask);
        // Asks the window manager to start a pointer-driven move of the foreground window from the
        // pointer's current root position, as though button 1 were held there.
        const long data[5] = {rootX, rootY, kMoveResizeMove, Button1, kSourceApplication};
        SendClientMessage(dpy, root, window, AtomOf(dpy, "_NET_WM_MOVERESIZE"), data,
                          SubstructureRedirectMask | SubstructureNotifyMask);
    });
}

extern "C" VQAPI_EXPORT VQ_HBITMAP VQ_Win_CreateBaseWindowCompatibleBitmap(VQ_HDC dc, int width,
                                                                           int height)
{
    // The bitmap takes the context's depth, so it can later be selected only into a memory context
    // of that same depth.
    if (!vqapi::Initialised() || !Valid(dc) || width <= 0 || height <= 0)
        return nullptr;
    return Make<VQ_HBITMAP>(dc->dpy, [&](Display* dpy) -> VQ_HBITMAP {
        return NewBitmap(dpy, dc->drawable, width, height, dc->depth);
    });
}

extern "C" VQAPI_EXPORT VQ_HBRUSH VQ_Win_CreateBaseWindowSolidBrush(VQ_COLORREF colour)
{
    if (!vqapi::Initialised())
        return nullptr;
    try {
        auto* object = new VQ_DrawingObject{Kind::Brush};
        // Only the low 24 bits are kept. Brushes hold no connection, so creation needs no display,
        // and the colour reaches a GC only when the brush is selected.
        object->colour = colour & 0xFFFFFFU;
        g_objects.insert(object);
        return object;
    } catch (...) {
        return nullptr;
    }
}
