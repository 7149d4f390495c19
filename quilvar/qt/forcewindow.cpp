#include "quilvar/qt/forcewindow.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>

// After every Qt header (see forcewindow.h).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {
// An X error (the window gone meanwhile) must not end the process, which is
// what Xlib's default handler does.
int ignore_x_error(Display *, XErrorEvent *) {
    return 0;
}
}  // namespace

bool x11_feature_supported(Display *display, const char *atom_name) {
    Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    Atom wanted = XInternAtom(display, atom_name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *items = nullptr;
    // The whole property: a length of LONG_MAX 32-bit units.
    if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 0x7fffffffL, False,
                           AnyPropertyType, &type, &format, &count, &after, &items) != Success ||
        !items)
        return false;
    bool found = false;
    if (format == 32) {
        // Xlib hands 32-bit items over as longs.
        const unsigned long *atoms = reinterpret_cast<const unsigned long *>(items);
        for (unsigned long i = 0; i < count && !found; i++) found = atoms[i] == wanted;
    }
    XFree(items);
    return found;
}

void forceWindowFocus(QWidget *widget) {
    // Only X11 windows have an id the X server knows.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    Window window = Window(widget->winId());
    // Lets Qt map the window first, so the request names a window the
    // window manager already knows.
    QCoreApplication::processEvents();
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return;
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    if (x11_feature_supported(display, "_NET_ACTIVE_WINDOW")) {
        XWindowAttributes attributes;
        Window root = DefaultRootWindow(display);
        if (XGetWindowAttributes(display, window, &attributes))
            root = attributes.root;
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.serial = 0;
        event.xclient.send_event = True;
        event.xclient.display = display;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // source indication: a pager
        event.xclient.data.l[1] = 0;  // no time stamp
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(display, False);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
}

bool windowHasInputFocus(QWidget *widget) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    Window window = Window(widget->winId());
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    bool in = false;
    while (focus != None && focus != PointerRoot && !in) {
        in = focus == window;
        Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count))
            break;
        if (children)
            XFree(children);
        focus = parent == root ? None : parent;
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return in;
}
