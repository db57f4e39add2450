// A GUI context for tests: records every call and sets the parameter as the
// framework's context does.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "framework/editor.hpp"
#include "korvel/params.hpp"

namespace korvel::test {

class RecordingContext final : public fw::ParamEditContext {
 public:
  enum class Kind { begin, set, end };
  struct Call {
    Kind kind;
    std::size_t index;  // the parameter's position in the set
    float normalized;   // set only
    bool operator==(const Call&) const = default;
  };

  explicit RecordingContext(SynthParams& params) : params_(params) {}

  void begin_gesture(const fw::FloatParam& param) override {
    calls.push_back({Kind::begin, index_of(param), 0.0f});
  }
  void set_normalized(const fw::FloatParam& param, float normalized) override {
    const std::size_t index = index_of(param);
    calls.push_back({Kind::set, index, normalized});
    if (index < kParamCount) params_[index].set_normalized(normalized);
  }
  void end_gesture(const fw::FloatParam& param) override {
    calls.push_back({Kind::end, index_of(param), 0.0f});
  }

  std::vector<Call> calls;

 private:
  std::size_t index_of(const fw::FloatParam& param) const {
    for (std::size_t i = 0; i < kParamCount; ++i) {
      if (&params_[i] == &param) return i;
    }
    ADD_FAILURE() << "a parameter outside the set";
    return kParamCount;
  }
  SynthParams& params_;
};

}  // namespace korvel::test
