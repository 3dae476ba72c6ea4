// The process's C locale set for the life of the object and the one before given back at its
// end, as a host application may set it (a German one writes numbers with a decimal comma).
// The locale is process-wide: only for tests that run nothing on other threads meanwhile.
#pragma once

#include <clocale>
#include <string>

namespace MarzelTest {

class cScopedLocale {
public:
    explicit cScopedLocale(const char* iName, int iCategory = LC_ALL) : fCategory(iCategory) {
        const char* before = std::setlocale(iCategory, nullptr);
        fBefore = before != nullptr ? before : "C";
        fIsSet = std::setlocale(iCategory, iName) != nullptr;
    }
    ~cScopedLocale() { std::setlocale(fCategory, fBefore.c_str()); }
    cScopedLocale(const cScopedLocale&) = delete;
    cScopedLocale& operator=(const cScopedLocale&) = delete;

    // False when the locale is not installed (scripts/setup.sh makes de_DE.UTF-8).
    bool isSet() const { return fIsSet; }

private:
    int fCategory;
    std::string fBefore;
    bool fIsSet = false;
};

constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";
constexpr const char* kNoDecimalCommaLocale = "no de_DE.UTF-8 locale: run scripts/setup.sh";

} // namespace MarzelTest
