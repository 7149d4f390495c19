#pragma once
// An X server of the test's own: Xvfb on a free display with openbox as its
// window manager, both ended with the test process. DISPLAY is set for the
// process once they are up.
//
// Xlib stays out of this header: its macros (None, Bool, Status) break the
// Qt and GoogleTest headers of whoever includes it.
#include <sys/types.h>

#include <string>

class XSession {
  public:
    // false, with the reason, when either cannot start.
    bool start(std::string *why);
    ~XSession();

  private:
    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
};

// The window the window manager has made active (_NET_ACTIVE_WINDOW of the
// root window), 0 when there is none.
unsigned long active_window();
// Whether the X server sends key events to the window (its input focus is
// the window or one inside it).
bool has_input_focus(unsigned long window);
// Whether the window is mapped and viewable.
bool mapped(unsigned long window);

// The whole screen as a binary PPM file; false when it could not be taken.
bool save_screen_ppm(const std::string &path);

// A plain window of another X client, mapped while it lives.
class OtherWindow {
  public:
    OtherWindow();
    ~OtherWindow();
    unsigned long id() const { return window_; }

  private:
    struct _XDisplay *display_;
    unsigned long window_ = 0;
};

// The X clipboard holding text while it lives, served by xclip for another
// client's paste.
class ClipboardText {
  public:
    explicit ClipboardText(const std::string &text);
    ~ClipboardText();
    // Whether xclip owns the clipboard with the text.
    bool ok() const { return ok_; }

  private:
    pid_t xclip_ = -1;
    bool ok_ = false;
};
