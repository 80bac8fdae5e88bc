#pragma once

#include "pe/image/byte_string.h"
#include "pe/image/pe_base.h"
#include "pe/image/pe_directories.h"
#include "pe/image/pe_exception.h"
#include "pe/image/pe_properties.h"
#include "pe/image/pe_structures.h"
