// The error type of the utility library.
#pragma once

#include <stdexcept>
#include <string>

namespace pagora {

// Raised by every operation of util/ that fails. The message is the text the
// user sees (the window shows it in its standard error box, the command line
// prints it), so it is complete on its own: what failed and, where there is
// one, the path.
class EUtilError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace pagora
