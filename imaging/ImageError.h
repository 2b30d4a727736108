// The error type of the imaging library. Its message is the text the program
// shows the user.
#pragma once

#include <stdexcept>
#include <string>

namespace pagora {

class EImageError : public std::runtime_error {
public:
    explicit EImageError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace pagora
