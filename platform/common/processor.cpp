/*
 * Reads the processor's vendor and brand strings through CPUID. Cpuid wraps the platform's
 * intrinsic and yields zero registers where there is none. GetProcessorIdentification copies
 * register bytes into NUL-terminated buffers, so on such platforms both strings come back empty.
 */
#include "platform/processor.h"

#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

namespace {

// EAX, EBX, ECX, EDX of one CPUID leaf; zeros where there is no CPUID.
void Cpuid(uint32_t leaf, uint32_t registers[4]) {
#if defined(_WIN32)
  int values[4];
  __cpuidex(values, static_cast<int>(leaf), 0);
  for (int i = 0; i < 4; ++i) registers[i] = static_cast<uint32_t>(values[i]);
#elif defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, 0, registers[0], registers[1], registers[2], registers[3]);
#else
  (void)leaf;
  registers[0] = registers[1] = registers[2] = registers[3] = 0;
#endif
}

}  // namespace

void GetProcessorIdentification(std::string& vendor, std::string& brand) {
  uint32_t registers[4] = {0, 0, 0, 0};
  Cpuid(0, registers);
  char vendorText[13] = {0};
  // The 12 vendor bytes lie in EBX, EDX, ECX in that order, which is why registers[3] is copied
  // before registers[2].
  std::memcpy(vendorText, &registers[1], 4);
  std::memcpy(vendorText + 4, &registers[3], 4);
  std::memcpy(vendorText + 8, &registers[2], 4);

  char brandText[49] = {0};
  Cpuid(0x80000000u, registers);
  // EAX of leaf 0x80000000 is the highest extended leaf; the brand needs leaves 0x80000002 to
  // 0x80000004, 16 bytes each, 48 in all, and the 49th stays the terminator.
  if (registers[0] >= 0x80000004u) {
    for (uint32_t leaf = 0; leaf < 3; ++leaf) {
      Cpuid(0x80000002u + leaf, registers);
      std::memcpy(brandText + 16 * leaf, registers, 16);
    }
  }
  vendor = vendorText;
  brand = brandText;
}

}  // namespace platform
