// Caller errors that stop the program in every build type: a plain assert vanishes in release
// builds, and what it guards (a buffer bound, a null context) must not.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ORVA_CHECK(cond)                                                                         \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__,      \
                         __func__, #cond);                                                       \
            std::fflush(stderr);                                                                 \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)
