#include "library_test_main.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace {
std::string g_library_path;
}  // namespace

const std::string& library_under_test() { return g_library_path; }

int main(int argc, char** argv) {
    // Fully buffered, as standard output is when it is not a terminal, so that
    // no-flush checks do not depend on where the output goes.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY [gtest flags]\n", argv[0]);
        return 2;
    }
    g_library_path = argv[1];
    return RUN_ALL_TESTS();
}
