// torvak.h: the path callers include for the library's one header, which lives above the
// subsystems it gathers (library/torvak.h); core itself includes nothing from above it.
#pragma once

#include "library/torvak.h"
