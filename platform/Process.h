// Public header. Facts about the running program.
#pragma once

#include <string>

namespace qv {

// The executable's full path ("" when the system does not say).
std::string ExecutablePath();

}  // namespace qv

namespace qv {

// The machine's host name ("localhost" when the system has none).
std::string HostName();

}  // namespace qv
