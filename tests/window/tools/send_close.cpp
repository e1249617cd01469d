// Asks the X windows of one process to close, as a window manager does when their close button
// is pressed: a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, sent to every top-level
// window whose _NET_WM_PID is the process.
//
//   send-close PID      exit 0 when at least one window was asked, 1 when none was found
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool window_of(Display* display, Window window, Atom pid_atom, unsigned long pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                        &format, &count, &left, &data);
  bool ours = false;
  if (status == Success && type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr) {
    // Format-32 properties come as longs whatever the width of long.
    ours = *reinterpret_cast<unsigned long*>(data) == pid;
  }
  if (data != nullptr) XFree(data);
  return ours;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: send-close PID\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long pid = std::strtoul(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0') {
    std::fprintf(stderr, "send-close: not a process id: %s\n", argv[1]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "send-close: cannot open the display\n");
    return 2;
  }
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int asked = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      if (!window_of(display, children[i], pid_atom, pid)) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      if (XSendEvent(display, children[i], False, NoEventMask, &event) != 0) ++asked;
    }
    if (children != nullptr) XFree(children);
  }
  XSync(display, False);
  XCloseDisplay(display);
  if (asked == 0) {
    std::fprintf(stderr, "send-close: process %lu has no top-level window\n", pid);
    return 1;
  }
  return 0;
}
