// Linked into executables by ostrik_add_version_info: the project version as the file's version.
#include "ostrik_settings.h"
#include "platform/posix/internal/version_record.h"

// "+ 0" keeps an empty version part valid (it reads as 0).
extern "C" __attribute__((section(".ostrik_version"), used, aligned(8)))
const platform::posix::VersionRecord ostrik_version_record = {
    "OSTRIK-VERSION1",
    {static_cast<uint16_t>(OSTRIK_VERSION_MAJOR + 0), static_cast<uint16_t>(OSTRIK_VERSION_MINOR + 0),
     static_cast<uint16_t>(OSTRIK_VERSION_PATCH + 0), static_cast<uint16_t>(OSTRIK_VERSION_BUILD + 0)},
    OSTRIK_VERSION_STRING,
    "Ostrik",
};
