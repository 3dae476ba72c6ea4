// The text of the exception a call raises, for tables of error cases.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace MarzelTest {

// what() of the std::exception the call raises, or "(no error)".
inline std::string errorOf(const std::function<void()>& iCall) {
    try {
        iCall();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace MarzelTest
