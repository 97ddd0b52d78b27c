// Leak reports that the sanitizer build must not count against the project:
// fontconfig, loaded by GTK for the window tests, keeps its font cache until
// the process ends on purpose; libmaxminddb 1.7.1 loses two blocks (about
// 4.5 KB) when MMDB_open refuses a database whose metadata holds bad data,
// which the tests of damaged city databases do on purpose. Read only when
// LeakSanitizer is linked in.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libmaxminddb.so\n";
}
