// Apart from the BuiltinBank class, so that a program that reads a bank of
// its own (a benchmark) links without an embedded one.
#include "korvel/sounds/bank.hpp"

namespace korvel {

const BuiltinBank& builtin_bank() {
  static const BuiltinBank bank(embedded_bank_text());
  return bank;
}

}  // namespace korvel
