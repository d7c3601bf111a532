// Fusion's table parser and merge on arbitrary tables: the input is split at
// 0x00 bytes into up to six tables, labelled like the car's cameras. Malformed
// tables must give MalformedTableError, never a crash; the result must carry the
// digest of its own bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/shell/digest.h"
#include "core/storage/fusion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fusion = core::storage::fusion;
  static constexpr std::string_view LABELS[] = {"front", "back", "left_repeater", "right_repeater", "Front", "a,\"b"};
  std::vector<fusion::FusionInput> inputs;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (inputs.size() < 6) {
    const std::size_t cut = rest.find('\0');
    inputs.push_back({std::string(LABELS[inputs.size()]), std::string(rest.substr(0, cut))});
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  try {
    const fusion::FusedTable fused = fusion::fuse_sei_files(inputs);
    if (fused.sha256 != core::digest::sha256_hex(fused.data)) std::abort();
    if (fused.data.rfind("version,gear_state,", 0) != 0) std::abort();
  } catch (const fusion::MalformedTableError&) {
  }
  return 0;
}
