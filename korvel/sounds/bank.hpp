// The built-in bank: the sounds every deliverable carries, embedded at build
// time as one JSON array (cmake/embed_bank.cmake). The product's programs
// link korvel_builtin_bank, the tests a small bank of their own; each
// defines embedded_bank_text().
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "korvel/sounds/presets.hpp"

namespace korvel {

// The embedded bank's JSON text. [any]
std::string_view embedded_bank_text();

// A bank read once: its sounds in stored order (not validated here: each is
// validated when it is applied). Immutable after construction. [any]
class BuiltinBank {
 public:
  // Reads `text`; a bank that cannot be read is a broken build and stops
  // the program with "validated built-in Korvel bank: " and the reader's
  // error. [main]
  explicit BuiltinBank(std::string_view text);

  const std::vector<Preset>& sounds() const { return sounds_; }
  std::size_t count() const { return sounds_.size(); }

 private:
  std::vector<Preset> sounds_;
};

// The embedded bank, read on first use and kept for the process (it never
// changes while the program runs). [main]
const BuiltinBank& builtin_bank();

}  // namespace korvel
