// exitwatch: until the window is built, the program only says so.
#include <cstdio>

int main() {
  std::puts("exitwatch: the main window is not built yet; this build holds the networking library and its tests.");
  return 0;
}
