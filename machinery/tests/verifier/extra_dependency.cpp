// Test-only: a call, when the library is loaded, into a library the
// deliverable does not link, which the verifier must report as a dependency.
#if defined(_WIN32)
#include <windows.h>
static const int extlib_fixture_result = GetSystemMetrics(SM_CXSCREEN);
#elif defined(__APPLE__)
extern "C" int extlib_fixture_dependency();
static const int extlib_fixture_result = extlib_fixture_dependency();
#else
#include <math.h>
static volatile double extlib_fixture_input = 8.0;
static const double extlib_fixture_result = cbrt(extlib_fixture_input);
#endif
