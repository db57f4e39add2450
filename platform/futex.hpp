// Waiting on and waking a 32-bit word (Linux futex, process-private). The
// lock and the parker are built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace platform {

// Sleeps while `word` holds `expected`, at most `timeout` when given. May
// return early (a wake-up, a signal, or the word already differing); callers
// re-check their condition. [any; never on the audio thread]
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::optional<std::chrono::nanoseconds> timeout = std::nullopt) noexcept;

// Wakes one thread sleeping on `word`. Does not block. [any]
void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace platform
