// Leak checking in the test programs that run GStreamer: memory GLib
// allocates is left out. GLib leaks by design (its first quark block is
// dropped once GStreamer's quarks outgrow it, so that lock-free readers
// never see it freed), and without frame pointers in GLib the sanitizer's
// fast unwinder cannot tell such blocks from any other GLib allocation.
// Memory our own code allocates stays checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
