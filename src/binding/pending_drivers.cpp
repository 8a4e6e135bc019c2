// Drivers that are not built yet: each fails with a plain message until its
// engine lands and this stub is removed.
#include <stdexcept>

#include "binding/drivers.h"

void zelta_window(const char*, const char*, const char*, uint64_t, uint64_t) {
    throw std::runtime_error("diffWindow() is not built yet.");
}
