// The per-frame savings of the camera path, each against the way it was
// done before, in the same run; see bench/README.md.
#pragma once

#include <cstdint>
#include <vector>

// Prints the three comparisons; false when one of them could not run.
bool print_savings(const std::vector<uint8_t>& jpeg, int frames);
