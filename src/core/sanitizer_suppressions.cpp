// What the thread sanitizer leaves out, for every program of a TSan build. The libraries named
// here are built without the sanitizer, so it cannot see how their own threads hand data on.
#if defined(__SANITIZE_THREAD__)
// libX11 unlocks the display in _XIOError and again in the call that met the error when an IO
// error handler returns: harmless to glibc's plain mutexes, reported as misuse. libpulse (under
// libcanberra's sound driver) passes its objects to its mainloop thread through atomics of its
// own, which the sanitizer reads as races.
extern "C" const char* __tsan_default_suppressions() {
  return "mutex:libX11.so.6\n"
         "mutex:libXtst.so.6\n"
         "race:libpulse.so.0\n"
         "race:libpulsecommon\n"
         "race:libcanberra\n";
}
#endif
