// Test-only: a dylib that the verifier's extra_dylib fixture links, named as
// a system library would be.
int extlib_fixture_dependency(void) { return 1; }
