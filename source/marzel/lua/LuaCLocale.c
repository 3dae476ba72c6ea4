/* The C library's number conversions, as the interpreter linked into the engine calls them:
   always in the "C" locale, whatever locale the host has set. A host sets the process's locale
   from the user's environment (a German one writes 0.5 as "0,5"); without these, tostring(0.5)
   gave "0,5", tonumber("0.5") nil and '0.5' + 1 an error, so a product's scripts behaved
   differently from one host to the next. The build renames the interpreter's references to
   strtod, strtoul, sprintf, fprintf, fscanf and localeconv to these (cmake/MarzelDependencies.cmake).
   Only the interpreter's own calls change: the thread's locale is switched for the one call
   and given back at once, so other threads, and C++ that scripts call (the readouts shown to
   users), keep the host's locale.
   Any thread, the audio thread included: nothing here allocates, locks or waits. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  /* strtod_l, strtoul_l */
#endif
#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

/* glibc's checking forms, which the interpreter's archive was compiled to call. */
extern int __vsprintf_chk(char* s, int flag, size_t slen, const char* format, va_list args);
extern int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args);

static locale_t marzelLuaCLocale;

/* The C locale's own conventions: the lexer asks for the decimal point of a number it could
   not read. */
static struct lconv marzelLuaCConventions = {
    .decimal_point = ".",
    .thousands_sep = "",
    .grouping = "",
    .int_curr_symbol = "",
    .currency_symbol = "",
    .mon_decimal_point = "",
    .mon_thousands_sep = "",
    .mon_grouping = "",
    .positive_sign = "",
    .negative_sign = "",
    .int_frac_digits = CHAR_MAX,
    .frac_digits = CHAR_MAX,
    .p_cs_precedes = CHAR_MAX,
    .p_sep_by_space = CHAR_MAX,
    .n_cs_precedes = CHAR_MAX,
    .n_sep_by_space = CHAR_MAX,
    .p_sign_posn = CHAR_MAX,
    .n_sign_posn = CHAR_MAX,
    .int_p_cs_precedes = CHAR_MAX,
    .int_p_sep_by_space = CHAR_MAX,
    .int_n_cs_precedes = CHAR_MAX,
    .int_n_sep_by_space = CHAR_MAX,
    .int_p_sign_posn = CHAR_MAX,
    .int_n_sign_posn = CHAR_MAX,
};

/* First of the binary's load-time constructors, so that a Lua state made by any static
   initializer converts in the C locale too. glibc hands out its built-in C locale here without
   allocating; should it ever fail, the wrappers fall back to the plain calls. */
__attribute__((constructor(101))) static void marzelLuaTakeCLocale(void) {
    marzelLuaCLocale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
}

/* This thread's locale becomes C; the one it had is returned for restoreLocale. */
static locale_t useCLocale(void) { return marzelLuaCLocale ? uselocale(marzelLuaCLocale) : (locale_t)0; }
static void restoreLocale(locale_t previous) {
    if (previous) uselocale(previous);
}

double marzelLuaStrtod(const char* text, char** end) {
    return marzelLuaCLocale ? strtod_l(text, end, marzelLuaCLocale) : strtod(text, end);
}

unsigned long marzelLuaStrtoul(const char* text, char** end, int base) {
    return marzelLuaCLocale ? strtoul_l(text, end, base, marzelLuaCLocale) : strtoul(text, end, base);
}

int marzelLuaSprintfChk(char* s, int flag, size_t slen, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const locale_t previous = useCLocale();
    const int result = __vsprintf_chk(s, flag, slen, format, args);
    restoreLocale(previous);
    va_end(args);
    return result;
}

int marzelLuaFprintfChk(FILE* stream, int flag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const locale_t previous = useCLocale();
    const int result = __vfprintf_chk(stream, flag, format, args);
    restoreLocale(previous);
    va_end(args);
    return result;
}

int marzelLuaFscanf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const locale_t previous = useCLocale();
    const int result = vfscanf(stream, format, args);
    restoreLocale(previous);
    va_end(args);
    return result;
}

struct lconv* marzelLuaLocaleconv(void) { return &marzelLuaCConventions; }
