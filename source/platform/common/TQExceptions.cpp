#include "TQExceptions.h"

#include "LogUtils.h"

xTQException::xTQException(const char* iMessage) : fMessage(iMessage ? iMessage : "") {
    Tavik::trace("Exception: %s", fMessage.c_str());
}

xTQException::xTQException(const std::string& iMessage) : fMessage(iMessage) {
    Tavik::trace("Exception: %s", fMessage.c_str());
}

xTQException::~xTQException() = default;

const char* xTQException::what() const noexcept { return fMessage.c_str(); }
