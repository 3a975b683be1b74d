// Test-only: the build machine's folders written into the library, as
// __FILE__ writes them (an assert's message, say), in UTF-8 and, as Windows
// code writes text, in UTF-16.
extern "C" {
__attribute__((used, retain)) const char extlib_fixture_file[] = __FILE__;
__attribute__((used, retain)) const char16_t extlib_fixture_file_utf16[] = u"" __FILE__;
}
