// main() for the tests of a built library, named on their command line:
//   <test> LIBRARY [gtest flags]
#pragma once

#include <string>

// The path of the library under test, as given on the command line.
const std::string& library_under_test();
