/*
 * Keeps the message of the engine's exceptions and, while Tavik::getThrowTracing() is on, traces
 * it as the object is made; a null text becomes an empty one.
 */
#include "TQExceptions.h"

#include "LogUtils.h"
#include "ThrowTracing.h"

xTQException::xTQException(const char* iMessage) : fMessage(iMessage ? iMessage : "") {
    if (Tavik::getThrowTracing()) Tavik::trace("Exception: %s", fMessage.c_str());
}

xTQException::xTQException(const std::string& iMessage) : fMessage(iMessage) {
    if (Tavik::getThrowTracing()) Tavik::trace("Exception: %s", fMessage.c_str());
}

xTQException::~xTQException() = default;

const char* xTQException::what() const noexcept { return fMessage.c_str(); }
