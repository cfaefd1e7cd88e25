// The libFuzzer entry for one target, chosen when this file is compiled
// (NODELINK_FUZZ_TARGET names the target's function).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return NODELINK_FUZZ_TARGET(data, size);
}
