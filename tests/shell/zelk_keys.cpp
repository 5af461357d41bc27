// Test helper: types keys on the X display as a user would, through XTest, into the top-level window at
// a point: the pointer moves there and that window gets the keyboard focus, as a window manager would give
// it on a click. Exits 0 once sent, 2 on bad use, 3 when the display cannot be opened or a key is unknown.
//
//   zelk-keys X Y KEYSYM...      e.g. zelk-keys 800 600 Escape
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zelk-keys X Y KEYSYM...\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "zelk-keys: cannot open the display\n");
    return 3;
  }
  XTestFakeMotionEvent(display, -1, std::atoi(argv[1]), std::atoi(argv[2]), CurrentTime);
  XSync(display, False);
  Window root_back, child = None;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(display, DefaultRootWindow(display), &root_back, &child, &rx, &ry, &wx, &wy, &mask);
  if (child != None) XSetInputFocus(display, child, RevertToParent, CurrentTime);
  XSync(display, False);
  usleep(200000);
  for (int i = 3; i < argc; ++i) {
    KeySym sym = XStringToKeysym(argv[i]);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (!code) {
      std::fprintf(stderr, "zelk-keys: unknown key %s\n", argv[i]);
      return 3;
    }
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
    usleep(50000);
  }
  XCloseDisplay(display);
  return 0;
}
