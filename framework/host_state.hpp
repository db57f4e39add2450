// The state a host saves with its project: the version that wrote it, every
// parameter's unmodulated plain value by id, and the plug-in's own fields
// (each the JSON text of one value).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace fw {

// A stored parameter value; its kind is written as "f32", "i32", "bool" or
// "string". Float parameters are saved as "f32".
using HostValue = std::variant<float, std::int32_t, bool, std::string>;

struct HostState {
  std::string version;
  std::map<std::string, HostValue> params;
  std::map<std::string, std::string> fields;

  friend bool operator==(const HostState&, const HostState&) = default;
};

}  // namespace fw
