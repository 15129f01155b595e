// Enumerations that both the JS records and the runtime's state carry; they
// are defined with the request records.
#pragma once

#include "vantro/session_runtime/records/enums.hpp"
