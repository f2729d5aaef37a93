// The cryptographically secure random source, passed to components as a
// function so that tests can replace it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/error.hpp"

namespace tw {

using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

// Fills buf from the kernel's random source (getrandom).
Status SystemRandom(std::span<std::uint8_t> buf);

// A uniformly random integer in [0, bound) drawn from src by rejection.
Result<std::uint64_t> RandomBelow(const RandomSource& src, std::uint64_t bound);

}  // namespace tw
