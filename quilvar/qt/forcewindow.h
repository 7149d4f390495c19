#pragma once
// Asking the X11 window manager to activate a window. Qt's own activation
// is only a request the window manager may refuse (focus-stealing
// prevention); the window manager honours an activation asked for on the
// pager's behalf.
// Xlib's macros (Bool, Status, None) break Qt headers included after it,
// so only the display type is named here.
struct _XDisplay;
class QWidget;

// Asks for widget's window to become the active window through the
// _NET_ACTIVE_WINDOW client message, when the window manager lists it in
// _NET_SUPPORTED. Without an X display or that support it does nothing.
void forceWindowFocus(QWidget *widget);
// Whether the X server sends key events to widget's window: its input focus
// is the window or one inside it. No without an X display.
bool windowHasInputFocus(QWidget *widget);
// Whether the root window's _NET_SUPPORTED lists the atom of that name; no
// when the property cannot be read.
bool x11_feature_supported(struct _XDisplay *display, const char *atom_name);
