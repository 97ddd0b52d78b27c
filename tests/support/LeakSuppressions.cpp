// Leak reports that the sanitizer build must not count against the project:
// fontconfig, loaded by GTK for the window tests, keeps its font cache until
// the process ends on purpose. Read only when LeakSanitizer is linked in.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
