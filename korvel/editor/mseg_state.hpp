// The envelope editor's own state, kept by the editor window while it is
// open: the drag in progress, the previous press (for double clicks), the
// selected node and the ids whose gestures a drag holds open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// What a press in the envelope editor started; updated by every move, none
// again at every release, new press and when the overlay closes.
struct EnvelopeDrag {
  enum class Kind : std::uint8_t { none, point, handle, control, brush };
  Kind kind = Kind::none;
  std::uint32_t node = 0;    // point, handle: 0 start, k + 1 point k, 17 end
  bool out_handle = false;   // handle: the leaving segment's (else the arriving one's)
  std::string id;            // control: the parameter turned
  double start_y = 0.0;      // control: pointer y at the press
  float start_position = 0;  // control: unmodulated normalised value at the press
  bool started = false;      // brush: a cell has been painted
  std::uint32_t last_cell = 0;
  double last_level = 0.0;
};

// A press that reached the graph and control tests: monotonic time and
// position in panel pixels.
struct EnvelopeLastPress {
  std::chrono::nanoseconds time{0};
  double x = 0.0;
  double y = 0.0;
};

struct EnvelopeEditorState {
  EnvelopeDrag drag;
  std::optional<EnvelopeLastPress> last_press;
  std::uint32_t selected_node = 0;
  std::vector<std::string> gestures;  // ids whose gestures are open during a drag
};

}  // namespace korvel
