// A test-only extension library whose exports let exceptions out, as an
// author's export may by mistake: a std::runtime_error with a message, and
// an int, which no host can read a message from; and one that ends the
// process with abort(), as a failed assertion would. Each export's local
// object writes "unwound" to standard output when it is destroyed, so that a
// test sees the export's frames unwound. Never shipped.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "extlib/lib_velkor.h"

EXTLIB_EXPORT_API_VERSION;

namespace throwing {

struct UnwindWitness {
    ~UnwindWitness() { std::cout << "unwound\n"; }
};

int32_t divide(int32_t dividend, int32_t divisor) {
    const UnwindWitness witness;
    if (divisor == 0) {
        throw std::runtime_error("division by zero");
    }
    return dividend / divisor;
}

void throw_int(int32_t value) {
    const UnwindWitness witness;
    throw value;
}

void abort_now() {
    std::cout << "aborting\n";
    std::abort();
}

}  // namespace throwing

EXTLIB_TYPED_EXPORT(divide, throwing::divide);
EXTLIB_TYPED_EXPORT(throw_int, throwing::throw_int);
EXTLIB_TYPED_EXPORT(abort_now, throwing::abort_now);
