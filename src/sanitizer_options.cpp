// Sanitizer builds only. GTK, fontconfig and WebKit keep caches for the life
// of the process; the leak check would report them all and scan WebKit's
// huge address reservations for minutes on the way out.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
