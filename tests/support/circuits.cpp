/*
 * Builds one fixed transistor stage, setting the supply node to 12 V and leaving the voltage of
 * input node 2 to the caller.
 */
#include "tests/support/circuits.hpp"

#include "korvel-core/circuit/devices.hpp"

namespace korvel::test {

Circuit common_emitter_stage(std::uint64_t extra_nodes) {
  // The stage uses nodes 0 to 6, so the caller's extra nodes begin at 7.
  Circuit c(7 + extra_nodes, 3);
  c.set_voltage(1, 12.0);
  c.add_element(Element::resistor(2, 3, 1e3));
  c.add_element(Element::capacitor(3, 4, 1e-6));
  c.add_element(Element::resistor(1, 4, 100e3));
  c.add_element(Element::resistor(4, 0, 22e3));
  c.add_element(Element::resistor(1, 5, 4.7e3));
  c.add_element(Element::resistor(6, 0, 1e3));
  c.add_bjt(5, 4, 6, default_transistor_params, 25.0, 0);
  return c;
}

}  // namespace korvel::test
