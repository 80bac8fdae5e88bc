// NtQuerySystemInformation and session services used by the bus.
#pragma once
#include "platform/api/errors.h"
