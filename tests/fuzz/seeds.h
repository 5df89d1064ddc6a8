// Seeds a fuzz target makes in code (RvlFuzzerSeeds), gathered and stored as
// corpus files, for the replay driver and for libFuzzer binaries alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rvl_fuzz {

using Input = std::vector<uint8_t>;

// Appends the target's own seeds, if it makes any.
void add_code_seeds(std::vector<Input> *seeds);

// Stores every seed as DIR/seed-N, first removing seed files an earlier,
// larger set left behind (other files in DIR, such as inputs a campaign
// found, are kept). Returns false with a message on standard error when the
// folder cannot be written.
bool write_seeds(const std::string &dir, const std::vector<Input> &seeds);

} // namespace rvl_fuzz
