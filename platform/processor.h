// What the processor says it is, for the log's machine line.
#pragma once
#include <string>

namespace platform {

// vendor: the 12 characters of CPUID leaf 0 (EBX, EDX, ECX). brand: the 48 bytes of leaves
// 0x80000002 to 0x80000004 up to the first zero byte, leading blanks kept; empty when the
// processor has no such leaves. Both empty on a processor without CPUID.
void GetProcessorIdentification(std::string& vendor, std::string& brand);

}  // namespace platform
