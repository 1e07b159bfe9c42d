// Fontconfig, pango and cairo keep font caches for the life of the process and never give them
// back at exit; the leak checker of sanitizer builds asks this function what to pass over.
// Anything else that leaks is still reported.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n";
}
