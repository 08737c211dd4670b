#pragma once

#include <cstdint>

namespace cadro::bench {

// Every allocation of the benchmark program so far (operator new is counted), so a benchmark can
// show that its timed loop makes none.
std::uint64_t Allocations();

}  // namespace cadro::bench
