// The engine's exception family. Every xTQException is traced ("Exception: <message>") when
// it is made, so the log shows a failure even where a caller later swallows it.
#pragma once

#include <stdexcept>
#include <string>

class xTQException : public std::exception {
public:
    explicit xTQException(const char* iMessage);
    explicit xTQException(const std::string& iMessage);
    ~xTQException() override;
    const char* what() const noexcept override;

private:
    std::string fMessage;
};

// Data that ends early inside a structured file.
class xTQEOFException : public xTQException {
public:
    using xTQException::xTQException;
};

// Malformed content: tables, package headers, key maps, plug-chain texts.
class xTQFormatException : public xTQException {
public:
    using xTQException::xTQException;
};

// A little-endian reader would pass the end of its buffer; always "End of file error".
class xEOFException : public std::runtime_error {
public:
    explicit xEOFException(const char* iMessage = "End of file error") : std::runtime_error(iMessage) {}
};
