// An export written as an ordinary C++ function, made an export by one
// line. The guide's worked example; the test-only typed_exports library is
// built with it, so the self-check builds and calls it as shown.
#include <string>

#include "extlib/lib_velkor.h"

namespace mod {

// How wide `count` copies of `label` are at `scale`.
int label_width(std::string label, float scale, int count) {
    return static_cast<int>(static_cast<float>(label.size()) * scale) * count;
}

}  // namespace mod

EXTLIB_TYPED_EXPORT(label_width, mod::label_width);
