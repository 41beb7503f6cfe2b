// Leaks that LeakSanitizer must not report in the sanitized tests and fuzzers, because they
// are not this code's: libarchive 3.6 frees the output buffer of a writer that is abandoned
// without closing (a conversion that fails half-way) only when it is closed.
extern "C" const char* __lsan_default_suppressions();  // NOLINT

extern "C" const char* __lsan_default_suppressions() {  // NOLINT
  return "leak:libarchive.so\n";
}
