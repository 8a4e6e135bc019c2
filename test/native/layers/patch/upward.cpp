// Fixture of the layer check: a patch file that reaches up into the diff side.
#include "core/streams.h"
#include "diff/diff.h"
