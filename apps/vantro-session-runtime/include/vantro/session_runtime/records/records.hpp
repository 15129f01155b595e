// Every request record and enumeration that crosses from the front end.
#pragma once

#include "vantro/session_runtime/records/dictation.hpp"
#include "vantro/session_runtime/records/enums.hpp"
#include "vantro/session_runtime/records/meeting.hpp"
#include "vantro/session_runtime/records/notes.hpp"
#include "vantro/session_runtime/records/session.hpp"
