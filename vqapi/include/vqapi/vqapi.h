/*
 * VQAPI: conversion, file, window and plane-geometry helpers shared by the
 * machine's programs. Exported names, argument order and result codes are a
 * published interface: other programs link against them unchanged.
 *
 * Result codes: 0 success, -1 failure (bad argument, file that cannot be
 * opened, unsolvable geometry, an error caught inside the library), -101 the
 * library is not initialised. Functions that return a handle or a pointer
 * return a null value instead of -101.
 *
 * The geometry, window and binary file functions need VQ_DLLInit() first;
 * the text conversions and the text file functions work without it.
 *
 * The library's state (initialised flag, text file, its date) is process
 * wide and meant for one thread at a time; it holds no locks.
 *
 * Functions that take or return standard-library strings or date-time values
 * have C++ linkage; every other export has C linkage and can be called from C.
 * All are exported under their plain names in the platform's one calling
 * convention.
 */
#ifndef VQAPI_VQAPI_H
#define VQAPI_VQAPI_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
#include <chrono>
#include <string>
#endif

#if defined(__GNUC__)
#define VQAPI_EXPORT __attribute__((visibility("default")))
#else
#define VQAPI_EXPORT
#endif

#define VQ_RESULT_OK 0
#define VQ_RESULT_FAILED (-1)
#define VQ_RESULT_NOT_INITIALISED (-101)

/* ---------------------------------------------------------------------------
 * Window system types.
 *
 * The window helpers work on X11. A window handle is the X11 window id, so it
 * can be handed to Xlib directly and back. Device contexts and drawing
 * objects are the library's own records around X11 resources:
 *   - a window's device context is a graphics context (GC) on the window;
 *   - a compatible (memory) context is a GC on a pixmap of the screen's depth;
 *   - a bitmap is a pixmap, a region a client-side X region, a brush or pen a
 *     colour.
 * Handles are checked against the live ones: a stale or foreign handle is
 * ignored instead of crashing.
 *
 * Define VQAPI_NO_WIN32_NAMES before including this header to get only the
 * VQ_ names below, without the familiar aliases (HWND, HDC, POINT, ...).
 * ------------------------------------------------------------------------- */
typedef unsigned long VQ_HWND;                    /* X11 Window id; 0 = none */
typedef struct VQ_DeviceContext* VQ_HDC;
typedef struct VQ_DrawingObject* VQ_HGDIOBJ;
typedef VQ_HGDIOBJ VQ_HRGN;
typedef VQ_HGDIOBJ VQ_HBITMAP;
typedef VQ_HGDIOBJ VQ_HBRUSH;
typedef uintptr_t VQ_WPARAM;
typedef intptr_t VQ_LPARAM;
typedef uint32_t VQ_COLORREF;                     /* 0x00BBGGRR */
typedef int32_t VQ_HRESULT;

typedef struct VQ_POINT {
    int32_t x;
    int32_t y;
} VQ_POINT;

typedef struct VQ_SIZE {
    int32_t cx;
    int32_t cy;
} VQ_SIZE;

typedef struct VQ_BLENDFUNCTION {
    uint8_t BlendOp;
    uint8_t BlendFlags;
    uint8_t SourceConstantAlpha;
    uint8_t AlphaFormat;
} VQ_BLENDFUNCTION;

#define VQ_RGB(r, g, b) \
    ((VQ_COLORREF)(((uint32_t)(uint8_t)(r)) | ((uint32_t)(uint8_t)(g) << 8) | ((uint32_t)(uint8_t)(b) << 16)))

/* Relations for VQ_Win_GetBaseWindow. Siblings are ordered top to bottom. */
enum {
    VQ_GW_HWNDFIRST = 0,    /* topmost sibling */
    VQ_GW_HWNDLAST = 1,     /* bottommost sibling */
    VQ_GW_HWNDNEXT = 2,     /* sibling just below */
    VQ_GW_HWNDPREV = 3,     /* sibling just above */
    VQ_GW_OWNER = 4,        /* the window named by WM_TRANSIENT_FOR */
    VQ_GW_CHILD = 5,        /* topmost child */
    VQ_GW_ENABLEDPOPUP = 6  /* no X11 counterpart: always 0 */
};

/* Flags of VQ_Win_UpdateBaseWindow. */
enum {
    VQ_ULW_COLORKEY = 0x01,
    VQ_ULW_ALPHA = 0x02,
    VQ_ULW_OPAQUE = 0x04
};

/* Failure codes of VQ_Datas_UnicodeToAnsi / VQ_Datas_AnsiToUnicode. */
#define VQ_E_OUTOFMEMORY ((VQ_HRESULT)0x8007000EU)

#ifndef VQAPI_NO_WIN32_NAMES
typedef VQ_HWND HWND;
typedef VQ_HDC HDC;
typedef VQ_HGDIOBJ HGDIOBJ;
typedef VQ_HRGN HRGN;
typedef VQ_HBITMAP HBITMAP;
typedef VQ_HBRUSH HBRUSH;
typedef VQ_WPARAM WPARAM;
typedef VQ_LPARAM LPARAM;
typedef VQ_COLORREF COLORREF;
typedef VQ_POINT POINT;
typedef VQ_SIZE SIZE;
typedef VQ_BLENDFUNCTION BLENDFUNCTION;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Initialisation
 * ------------------------------------------------------------------------- */

/* Marks the library initialised for the rest of the process; returns 0. */
VQAPI_EXPORT int VQ_DLLInit(void);

/* ---------------------------------------------------------------------------
 * Text conversions. "Narrow text in the system's code set" is text in the
 * code set of the environment's locale (LC_ALL, LC_CTYPE, LANG): UTF-8 on a
 * default installation and in the plain C locale, GBK where the machine is set
 * up for it. Characters the target code set cannot hold are left out.
 * ------------------------------------------------------------------------- */

/* Narrow text in the system's code set to a new wide text. Null gives null;
 * an empty text gives an array holding only the terminator. The caller
 * releases the result with delete[]. When memory runs out the process
 * reports it on standard error and ends with exit code 1. */
VQAPI_EXPORT wchar_t* VQ_Datas_MultiToWide(const char* text);

/* Wide text to a new narrow text in the system's code set. Null gives null.
 * The caller releases the result with delete[]. Out of memory: as above. */
VQAPI_EXPORT char* VQ_Datas_WideToMulti(const wchar_t* text);

/* Wide text to narrow text in the system's code set. *out receives a new
 * text that the caller releases with VQ_Datas_FreeText. A null input sets
 * *out to null and returns 0. Failure sets *out to null and returns
 * VQ_E_OUTOFMEMORY, or 0x80070000 combined with the low 16 bits of the
 * system error number. A null out pointer returns -1. */
VQAPI_EXPORT VQ_HRESULT VQ_Datas_UnicodeToAnsi(const wchar_t* in, char** out);

/* Narrow text in the system's code set to wide text; same rules as
 * VQ_Datas_UnicodeToAnsi. Release *out with VQ_Datas_FreeText. */
VQAPI_EXPORT VQ_HRESULT VQ_Datas_AnsiToUnicode(const char* in, wchar_t** out);

/* Releases a text handed out by VQ_Datas_UnicodeToAnsi or
 * VQ_Datas_AnsiToUnicode. Null is allowed. */
VQAPI_EXPORT void VQ_Datas_FreeText(void* text);

/* ---------------------------------------------------------------------------
 * Files. Wide paths are converted to the system's code set to be opened.
 * ------------------------------------------------------------------------- */

/* *out receives the running program's folder, ending in '/'. The text stays
 * valid until the next call. Returns 0, or -1 when out is null or the
 * program's file cannot be found. */
VQAPI_EXPORT int VQ_File_GetCurPath(wchar_t** out);

/* Reads the whole file: stores its length in *size and copies that many bytes
 * into data, which must hold at least *size bytes. With data null only the
 * length is stored, so a caller can size its buffer first.
 * Returns 0; -1 for a null path or size, a file that cannot be opened or read
 * (or is not a regular file); -101 before VQ_DLLInit. */
VQAPI_EXPORT int VQ_File_ReadDatasFromDat(const wchar_t* path, void* data, uint64_t* size);

/* Writes length bytes to the file, creating or truncating it.
 * Returns 0; -1 for a null path, a negative length, null data with a
 * positive length, or a file that cannot be opened or fully written;
 * -101 before VQ_DLLInit (no file is created then). */
VQAPI_EXPORT int VQ_File_WriteDatasToDat(const wchar_t* path, const void* data, int length);

/* Opens the library's one text file for appending (closing the one open
 * before), creating the folder (one level) when it is missing.
 *   dated != 0, name given: folder/name.txt, and the current time becomes the
 *                           text file date;
 *   dated != 0, name null:  folder/YY-MM-DD.txt of the current local date;
 *   dated == 0:             folder/name.txt (name required).
 * Returns 0, or -1 for a null folder, a missing name, or a file that cannot
 * be opened. */
VQAPI_EXPORT int VQ_File_CreateTxtFile(const wchar_t* folder, const wchar_t* name, int dated);

/* Kept for programs that call it; writes nothing and returns 0. */
VQAPI_EXPORT int VQ_WriteTxtFile(const wchar_t* text, int value);

/* Test hook: makes the library's clock (text file date and name) return the
 * given time, in seconds since 1970-01-01 UTC. Null restores the system clock. */
VQAPI_EXPORT void VQ_SetClockForTesting(const int64_t* secondsSinceEpoch);

/* ---------------------------------------------------------------------------
 * Window helpers over X11. All need VQ_DLLInit (else -101 or a null handle).
 * Failures of the window system inside them are not reported: the result is
 * still 0. Every helper waits until the X server has handled its requests.
 * The library opens its own connection to the display named by DISPLAY, the
 * first time one is needed.
 * ------------------------------------------------------------------------- */

/* Makes the window helpers use the caller's connection (an Xlib Display*)
 * instead of the library's own, so that pointer grabs, focus and events are
 * those of the calling program. Null returns to the library's own
 * connection. The caller keeps ownership. Needs no initialisation. */
VQAPI_EXPORT void VQ_Win_SetBaseWindowDisplay(void* display);

/* Sends a ClientMessage of type "VQ_WINDOW_MESSAGE" to the window's creator
 * (format 32: l[0] = message, l[1]/l[2] = low/high 32 bits of wparam,
 * l[3]/l[4] = low/high 32 bits of lparam) and waits until the server has
 * delivered it. X11 has no synchronous handling by the receiver: the wait ends
 * at delivery, not when the receiver has handled it. Returns 0. */
VQAPI_EXPORT int VQ_Win_SendBaseWindowMessage(VQ_HWND window, unsigned int message,
                                              VQ_WPARAM wparam, VQ_LPARAM lparam);

/* Releases a pointer grab of the connection in use (XUngrabPointer). */
VQAPI_EXPORT int VQ_Win_ReleaseBaseWindowCapture(void);

/* Creates a rounded-rectangle region (corner ellipse width and height, in
 * window coordinates, right and bottom exclusive), makes it the window's
 * bounding shape (X shape extension) and has the window redrawn. The window
 * keeps its own copy of the shape: the returned region stays the caller's, to
 * delete with VQ_Win_DeleteBaseWindowObject when no longer needed. */
VQAPI_EXPORT VQ_HRGN VQ_Win_CreateBaseWindowRoundRectRgn(VQ_HWND window, int left, int top,
                                                         int right, int bottom,
                                                         int cornerWidth, int cornerHeight);

/* The window related to the given one (VQ_GW_ values), or 0. */
VQAPI_EXPORT VQ_HWND VQ_Win_GetBaseWindow(VQ_HWND window, unsigned int relation);

/* The active window (_NET_ACTIVE_WINDOW of a window manager), or else the
 * window holding the input focus; 0 when there is none. */
VQAPI_EXPORT VQ_HWND VQ_Win_GetForegroundBaseWindow(void);

/* Asks a window manager to activate the window, raises it and gives it the
 * input focus (when it is viewable). Returns 0. */
VQAPI_EXPORT int VQ_Win_SetForegroundBaseWindow(VQ_HWND window);

/* Deletes a drawing object. Objects selected into a context and the default
 * objects of a context are not deleted (select them out first). Returns 0. */
VQAPI_EXPORT int VQ_Win_DeleteBaseWindowObject(VQ_HGDIOBJ object);

/* Selects a bitmap (memory contexts only), brush or pen into the context and
 * returns the object of the same kind selected before (the context's
 * default the first time), or null. A region becomes the context's clip
 * region (a copy; the region stays the caller's) and null is returned. */
VQAPI_EXPORT VQ_HGDIOBJ VQ_Win_SelectBaseWindowObject(VQ_HDC dc, VQ_HGDIOBJ object);

/* Deletes a context made by VQ_Win_CreateBaseWindowCompatibleDC (a window's
 * context is released as by VQ_Win_ReleaseBaseWindowDC). Returns 0. */
VQAPI_EXPORT int VQ_Win_DeleteBaseWindowDC(VQ_HDC dc);

/* A memory context compatible with the given one (null: with the screen),
 * holding a default 1x1 bitmap until another bitmap is selected into it. */
VQAPI_EXPORT VQ_HDC VQ_Win_CreateBaseWindowCompatibleDC(VQ_HDC dc);

/* Releases a context from VQ_Win_GetBaseWindowDC. Returns 0. */
VQAPI_EXPORT int VQ_Win_ReleaseBaseWindowDC(VQ_HWND window, VQ_HDC dc);

/* Updates a window from a source context:
 *   position (optional) and size (optional) move and resize the window;
 *   the source's pixels from sourcePoint (or 0,0), of the window's size, are
 *   copied onto the window once (X11 keeps no copy: repaint on Expose);
 *   VQ_ULW_COLORKEY: pixels equal to colourKey become transparent, through
 *   the window's bounding shape (the shape extension has no partial
 *   transparency);
 *   VQ_ULW_ALPHA: the blend's SourceConstantAlpha becomes the window's
 *   _NET_WM_WINDOW_OPACITY, which a compositing manager applies; per-pixel
 *   alpha has no counterpart and is ignored.
 * destinationDc is not used. Returns 0. */
VQAPI_EXPORT int VQ_Win_UpdateBaseWindow(VQ_HWND window, VQ_HDC destinationDc,
                                         const VQ_POINT* position, const VQ_SIZE* size,
                                         VQ_HDC sourceDc, const VQ_POINT* sourcePoint,
                                         VQ_COLORREF colourKey, const VQ_BLENDFUNCTION* blend,
                                         uint32_t flags);

/* A device context drawing on the window (0: the root window, the whole
 * screen). Release it with VQ_Win_ReleaseBaseWindowDC. */
VQAPI_EXPORT VQ_HDC VQ_Win_GetBaseWindowDC(VQ_HWND window);

/* Grows the foreground window by 10 pixels on every side, keeping its
 * stacking order, and paints black bands 10 pixels wide along its edges.
 * An X11 window has no frame of its own, so the bands lie along the edges of
 * the whole window. Under a window manager the new size is the one asked
 * for; the manager may still change it. */
VQAPI_EXPORT int VQ_Win_WindowBorder(void);

/* Gives the foreground window a rounded-rectangle shape. Returns 0. */
VQAPI_EXPORT int VQ_Win_WindowRoundRectRgn(int left, int top, int right, int bottom,
                                           int cornerWidth, int cornerHeight);

/* Releases the pointer grab and asks the window manager to move the
 * foreground window with the pointer (_NET_WM_MOVERESIZE, move, button 1)
 * until the button is released. Without a window manager nothing moves.
 * The argument is not used. Returns 0. */
VQAPI_EXPORT int VQ_Win_MoveWindowPostion(int unused);

/* Additions that make memory contexts usable without another drawing
 * library: a bitmap of the context's depth, filled with black, and a solid
 * brush. Delete both with VQ_Win_DeleteBaseWindowObject. */
VQAPI_EXPORT VQ_HBITMAP VQ_Win_CreateBaseWindowCompatibleBitmap(VQ_HDC dc, int width, int height);
VQAPI_EXPORT VQ_HBRUSH VQ_Win_CreateBaseWindowSolidBrush(VQ_COLORREF colour);

/* ---------------------------------------------------------------------------
 * Plane geometry. Angles in radians, y axis up, pi taken as 3.1415926.
 * An ellipse is centred at the origin, semi-axis a along x and b along y;
 * its point at parameter angle t is (a cos t, b sin t). Ellipse functions walk
 * t in steps of 0.001. All need VQ_DLLInit; they return 0, -1 for unsolvable
 * input (null out pointers included), -101 before VQ_DLLInit.
 * ------------------------------------------------------------------------- */

/* Rotates (*x, *y) about (cx, cy) by angle (counter-clockwise). */
VQAPI_EXPORT int VQ_Math_RotateRoundPoint(double* x, double* y, double cx, double cy, double angle);

/* The circle through three points; -1 when they are collinear. */
VQAPI_EXPORT int VQ_Math_ThreePointsCircle(double x1, double y1, double x2, double y2,
                                           double x3, double y3,
                                           double* centreX, double* centreY, double* radius);

VQAPI_EXPORT int VQ_Math_DistanceBetweenTwoPoint(double x1, double y1, double x2, double y2,
                                                 double* distance);

/* Distance from (px, py) to the line through (x1, y1) and (x2, y2). */
VQAPI_EXPORT int VQ_Math_DistancePointToLine(double px, double py, double x1, double y1,
                                             double x2, double y2, double* distance);

/* Intersection of the line through (x1, y1), (x2, y2) with the line through
 * (x3, y3), (x4, y4). A line is vertical when its x values differ by 0.001 at
 * most. -1 when both are vertical or the slopes are equal. */
VQAPI_EXPORT int VQ_Math_GetPointFrom2LineIntersect(double x1, double y1, double x2, double y2,
                                                    double x3, double y3, double x4, double y4,
                                                    double* pointX, double* pointY);

/* Ramanujan's second approximation. -1 when it has no finite value
 * (both semi-axes 0, or a + b = 0). */
VQAPI_EXPORT int VQ_Math_GetEllipseCircumFerence(double a, double b, double* circumference);

/* Adds the length of the chords from startAngle, step by step, up to the last
 * step below endAngle, to *length (set it to 0 for a plain length).
 * -1 for non-finite input, angles too large to step through, or a walk of
 * more than 2^24 steps (about 2670 turns); *length is then left alone. */
VQAPI_EXPORT int VQ_Math_EllipticArcLength(double a, double b, double startAngle, double endAngle,
                                           double* length);

/* The angle one step past the point where the chords from startAngle reach
 * length (startAngle + 0.001 when length <= 0). -1 for non-finite input or a
 * length the chords can never reach (both semi-axes 0, for instance) or not
 * within 2^24 steps. */
VQAPI_EXPORT int VQ_Math_EllipticArcEndAngle(double a, double b, double startAngle, double* endAngle,
                                             double length);

/* The angle, walking from the point (a, 0), at which the arc length reaches
 * length (0 when length <= 0). -1 when it can never be reached, or not
 * within 2^24 steps. */
VQAPI_EXPORT int VQ_Math_FindThetaForArcLength(double length, double a, double b, double* theta);

/* Divides the ellipse's circumference into count equal arc lengths and
 * writes count points (x, y pairs) to points, starting at (a, 0):
 * counter-clockwise when counterClockwise is non-zero, clockwise when 0.
 * -1 when count <= 0 or the circumference has no finite value. */
VQAPI_EXPORT int VQ_Math_GetEllipseEDCutPoints(double a, double b, double* points, int count,
                                               int counterClockwise);

#ifdef __cplusplus
} /* extern "C" */

/* ---------------------------------------------------------------------------
 * C++ exports: standard-library strings and date-time values.
 * Numbers are written as a default stream writes them: integers in decimal,
 * doubles with six significant digits as "%g" does. Failures give an empty
 * string.
 * ------------------------------------------------------------------------- */
VQAPI_EXPORT std::string VQ_Datas_intTostring(int value);
VQAPI_EXPORT std::wstring VQ_Datas_intTowstring(int value);
VQAPI_EXPORT std::string VQ_Datas_longTostring(int64_t value);
VQAPI_EXPORT std::wstring VQ_Datas_longTowstring(int64_t value);
VQAPI_EXPORT std::string VQ_Datas_doubleTostring(double value);
VQAPI_EXPORT std::wstring VQ_Datas_doubleTowstring(double value);

/* The text read as UTF-8 (up to its first NUL), as wide text. */
VQAPI_EXPORT std::wstring VQ_Datas_stringTowstring(const std::string& text);

/* Wide text (up to its first NUL) in the system's code set. */
VQAPI_EXPORT std::string VQ_Datas_wstringTostring(const std::wstring& text);

/* Compares the local calendar day of time with that of the text file date.
 * Same day: 0. Otherwise closes the text file, opens folder/YY-MM-DD.txt of
 * the current date (VQ_File_CreateTxtFile(folder, nullptr, 1)) and returns 1;
 * -1 when that file cannot be opened, as for every failed file open: 1 would
 * tell the caller that a new file is ready while every later line is lost. */
VQAPI_EXPORT int VQ_JudgeNewFile(std::chrono::system_clock::time_point time, const wchar_t* folder);

#endif /* __cplusplus */

#endif /* VQAPI_VQAPI_H */
