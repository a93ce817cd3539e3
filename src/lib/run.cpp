#include "lib/run.h"

#include <cstdlib>

namespace kr {
void run(int, char**) { std::exit(0); }
} // namespace kr
