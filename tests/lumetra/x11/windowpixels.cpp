// What the X server shows of a window, read with one plain GetImage:
//
//   lw-window-pixels WINDOW_ID
//
// prints "DRAWN TOTAL COLOURS": the pixels that are not black, all of the
// window's pixels, and how many colours they take. xwd cannot judge this:
// where windows carry a colormap of their own (Qt's do) it puts its picture
// together window by window and leaves a window lying wholly inside another
// black although the screen shows it painted.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <set>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: lw-window-pixels WINDOW_ID\n");
        return 2;
    }
    char* end = nullptr;
    const Window window = std::strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0') {
        std::fprintf(stderr, "lw-window-pixels: \"%s\" is no window id\n", argv[1]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "lw-window-pixels: no X display\n");
        return 1;
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) {
        std::fprintf(stderr, "lw-window-pixels: window %s is not on the screen\n", argv[1]);
        return 1;
    }
    XImage* image =
        XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        std::fprintf(stderr, "lw-window-pixels: the server gave no picture of window %s\n", argv[1]);
        return 1;
    }
    long drawn = 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            colours.insert(pixel);
            if (pixel != 0)
                ++drawn;
        }
    std::printf("%ld %ld %zu\n", drawn, static_cast<long>(attributes.width) * attributes.height, colours.size());
    XDestroyImage(image);
    XCloseDisplay(display);
    return 0;
}
