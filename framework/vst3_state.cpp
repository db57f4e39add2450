/*
 * Answers both of the plugin's state calls with kNotImplemented, touching no stream.
 */
#include "framework/vst3.hpp"

namespace fw {

using namespace vst3;

tresult Vst3Plugin::setState(IBStream*) {
  return kNotImplemented;
}
tresult Vst3Plugin::getState(IBStream*) {
  return kNotImplemented;
}

}  // namespace fw
