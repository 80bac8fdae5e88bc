#pragma once
// Windows-only additions (string and formatting helpers live in platform/text.h).
