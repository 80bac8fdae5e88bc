// Thread pool, mailslot and CNG subset used by the bus.
#pragma once
#include "platform/api/errors.h"
