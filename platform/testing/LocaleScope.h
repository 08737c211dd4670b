#pragma once

#include <unicode/locid.h>

namespace platform::testing {

// Makes `name` (e.g. "de_DE") the default locale for one scope, as if the user had chosen it.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) : saved(icu::Locale::getDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
    }
    ~LocaleScope() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved, status);
    }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

private:
    icu::Locale saved;
};

}  // namespace platform::testing
