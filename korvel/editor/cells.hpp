// The four cells the plug-in object shares with its editor: the output and
// voice peaks (written by the audio thread once per block), the editor's
// keyboard mask and the panic flag (written by the editor). Each cell is its
// own reference-counted atomic word, so the editor may outlive the plug-in
// object. Nothing else is shared between the editor and the audio thread
// except the parameter set.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

namespace korvel {

// A 32-bit float kept as its bits in an atomic word. [any]
class FloatCell {
 public:
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  void store(float value) {
    bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint32_t> bits_{0};
};

struct EditorCells {
  // Largest absolute output sample of the last block, after the effects and
  // the master gain.
  std::shared_ptr<FloatCell> output_peak = std::make_shared<FloatCell>();
  // The voice engine's meter for the last block.
  std::shared_ptr<FloatCell> voice_peak = std::make_shared<FloatCell>();
  // Bit i set while key 48 + i is held on the editor's keyboards (bits 0..23).
  std::shared_ptr<std::atomic<std::uint32_t>> note_mask =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  // Set by the editor; the audio thread takes it with an exchange to false.
  std::shared_ptr<std::atomic<bool>> panic_request = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korvel
