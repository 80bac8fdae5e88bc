// Owned by the platform core; see platform/win32.h.
#pragma once
#include "platform/api/errors.h"
