#include "x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Starts argv with stdout and stderr on /dev/null; keep_fd stays open in it.
pid_t spawn(std::vector<const char *> argv, int keep_fd = -1) {
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Ends with the test even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; fd++)
        if (fd != keep_fd)
            close(fd);
    execvp(argv[0], const_cast<char *const *>(argv.data()));
    _exit(127);
}

// Ends a program of the session and reaps it. It is asked to end first
// (Xvfb then takes away its socket and lock file), and asked again each
// second: a program whose signal handler only sets a flag for its main loop
// misses a signal that comes just before the loop goes to sleep, and then
// sleeps until an event that an idle display never brings. One still there
// after 5 s is killed. A plain wait for the first ask to work kept the test
// process alive after its last test had passed, until ctest gave up on it.
void end(pid_t &pid) {
    if (pid <= 0)
        return;
    for (int tenth = 0; tenth < 50; tenth++) {
        if (tenth % 10 == 0)
            kill(pid, SIGTERM);
        pid_t got = waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) {
            pid = -1;
            return;
        }
        usleep(100000);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// The window manager is up once it has named its check window.
bool wm_ready() {
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char *data = nullptr;
    bool up = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                 &format, &n, &after, &data) == Success &&
              n == 1;
    if (data)
        XFree(data);
    XCloseDisplay(d);
    return up;
}

}  // namespace

bool XSession::start(std::string *why) {
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "no pipe for Xvfb";
        return false;
    }
    std::string fd = std::to_string(fds[1]);
    // -displayfd: Xvfb picks a free display and writes its number.
    xvfb_ = spawn({"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp", "-noreset"},
                  fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) == 1) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.push_back(c);
    }
    close(fds[0]);
    if (xvfb_ < 0 || number.empty()) {
        *why = "Xvfb did not start (is the xvfb package installed?)";
        return false;
    }
    std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);

    wm_ = spawn({"openbox", "--sm-disable"});
    for (int i = 0; i < 200 && !wm_ready(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (wm_ < 0 || !wm_ready()) {
        *why = "openbox did not start on " + display + " (is the openbox package installed?)";
        return false;
    }
    return true;
}

XSession::~XSession() {
    end(wm_);
    end(xvfb_);
}

unsigned long active_window() {
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return 0;
    Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type;
    int format;
    unsigned long n = 0, after, window = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format,
                           &n, &after, &data) == Success &&
        n == 1)
        window = *reinterpret_cast<unsigned long *>(data);
    if (data)
        XFree(data);
    XCloseDisplay(d);
    return window;
}

bool has_input_focus(unsigned long window) {
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    Window focus = 0;
    int revert;
    XGetInputFocus(d, &focus, &revert);
    // The focus may sit on the window or on one inside it.
    bool in = false;
    while (focus != 0 && focus != PointerRoot && !in) {
        in = focus == window;
        Window root, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, focus, &root, &parent, &children, &n))
            break;
        if (children)
            XFree(children);
        focus = parent == root ? 0 : parent;
    }
    XCloseDisplay(d);
    return in;
}

bool mapped(unsigned long window) {
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    XWindowAttributes a;
    bool viewable = XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable;
    XCloseDisplay(d);
    return viewable;
}

OtherWindow::OtherWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_)
        return;
    window_ =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 200, 0, 0, 0xFFFFFF);
    XMapWindow(display_, window_);
    XFlush(display_);
}

OtherWindow::~OtherWindow() {
    if (!display_)
        return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

bool save_screen_ppm(const std::string &path) {
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    bool ok = false;
    if (XGetWindowAttributes(d, root, &a)) {
        if (XImage *img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
            if (FILE *f = std::fopen(path.c_str(), "wb")) {
                std::fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
                for (int y = 0; y < a.height; y++)
                    for (int x = 0; x < a.width; x++) {
                        unsigned long p = XGetPixel(img, x, y);
                        unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                                static_cast<unsigned char>(p >> 8),
                                                static_cast<unsigned char>(p)};
                        std::fwrite(rgb, 1, 3, f);
                    }
                ok = std::fclose(f) == 0;
            }
            XDestroyImage(img);
        }
    }
    XCloseDisplay(d);
    return ok;
}

namespace {

// Whoever owns the CLIPBOARD selection, 0 when nobody does.
unsigned long clipboard_owner() {
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return 0;
    Window owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
    XCloseDisplay(d);
    return owner;
}

}  // namespace

ClipboardText::ClipboardText(const std::string &text) {
    char path[] = "/tmp/qv-clipboard-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return;
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    unsigned long before = clipboard_owner();
    // -quiet: in the foreground, serving pastes until it is ended.
    if (written)
        xclip_ = spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", path});
    // It owns the clipboard once it has read the whole file.
    for (int i = 0; xclip_ > 0 && i < 200 && !ok_; i++) {
        unsigned long owner = clipboard_owner();
        ok_ = owner != 0 && owner != before;
        if (!ok_)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    unlink(path);
}

ClipboardText::~ClipboardText() {
    end(xclip_);
}
