/*
 * Parses a bank's JSON text during construction, so later callers just read the finished list.
 */
#include "korvel/sounds/bank.hpp"

#include <string>

#include "korvel-core/base/stop.hpp"

namespace korvel {

BuiltinBank::BuiltinBank(std::string_view text) {
  auto read = deserialize_preset_list(text);
  if (!read) stop("validated built-in Korvel bank: " + read.error());
  sounds_ = std::move(read).value();
}

}  // namespace korvel
