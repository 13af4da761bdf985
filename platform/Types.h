#pragma once
// Basic types shared by every layer.
#include <cstdint>
#include <string>
#include <vector>

using TIdBytes = std::vector<uint8_t>;
using TBytes = std::vector<uint8_t>;
// Days since 1899-12-30; the fraction is the time of day. 0 means "unset".
using TDateTime = double;
