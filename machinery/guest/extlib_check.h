/* Checks for guest programs that test a library, such as the tests in
 * tests/mod/, run by `velkor-host --guest`:
 *
 *   #include "extlib_check.h"
 *   #include "extlib_imports.h"
 *
 *   int main(void) {
 *       EXTLIB_CHECK_EQUAL(label_width("banana", 1.5f, 3), 27);
 *       return 0;
 *   }
 *
 * A check that fails names its file, line and expression on velkor-host's
 * standard error, and the values compared where it has them
 * ("label_width.c:5: check failed: label_width(...) == 27 (28 is not 27)"),
 * and makes the program's exit status 1, however main ends; the program
 * goes on, so that every check that fails is named. */
#ifndef EXTLIB_CHECK_H
#define EXTLIB_CHECK_H

#include "extlib_guest.h"

/* Reports a failed check to the host, which prints it and fails the run. */
EXTLIB_IMPORT(void, guest_check_failed, (const char* file, int line, const char* expression));

/* Checks that `condition` holds. */
#define EXTLIB_CHECK(condition) \
    ((condition) ? (void)0 : guest_check_failed(__FILE__, __LINE__, #condition))

/* Checks that the integers `actual` and `expected` are equal (as long long). */
#define EXTLIB_CHECK_EQUAL(actual, expected)                                    \
    extlib_check_equal((long long)(actual), (long long)(expected), __FILE__, __LINE__, \
                       #actual " == " #expected)

/* Checks that the zero-terminated texts `actual` and `expected` are the
 * same bytes. */
#define EXTLIB_CHECK_TEXT_EQUAL(actual, expected) \
    extlib_check_text_equal((actual), (expected), __FILE__, __LINE__, #actual " == " #expected)

/* The failure message, built in guest code (the programs have no C
 * library): the expression, then the values in brackets, cut to fit. */
struct extlib_check_message {
    char text[512];
    unsigned length;
};

static inline void extlib_check_append(struct extlib_check_message* message, const char* text) {
    while (*text && message->length + 1 < sizeof message->text) {
        message->text[message->length++] = *text++;
    }
    message->text[message->length] = '\0';
}

/* `value` in decimal, without dividing (which would need a 64-bit division
 * routine the programs do not link). */
static inline void extlib_check_append_integer(struct extlib_check_message* message,
                                               long long value) {
    static const unsigned long long powers[] = {10000000000000000000ull,
                                                1000000000000000000ull,
                                                100000000000000000ull,
                                                10000000000000000ull,
                                                1000000000000000ull,
                                                100000000000000ull,
                                                10000000000000ull,
                                                1000000000000ull,
                                                100000000000ull,
                                                10000000000ull,
                                                1000000000ull,
                                                100000000ull,
                                                10000000ull,
                                                1000000ull,
                                                100000ull,
                                                10000ull,
                                                1000ull,
                                                100ull,
                                                10ull,
                                                1ull};
    unsigned long long magnitude = (unsigned long long)value;
    char digits[24];
    unsigned length = 0;
    unsigned i;
    int started = 0;
    if (value < 0) {
        digits[length++] = '-';
        magnitude = 0 - magnitude;
    }
    for (i = 0; i < sizeof powers / sizeof powers[0]; ++i) {
        char digit = '0';
        while (magnitude >= powers[i]) {
            magnitude -= powers[i];
            ++digit;
        }
        if (digit != '0' || started || powers[i] == 1) {
            digits[length++] = digit;
            started = 1;
        }
    }
    digits[length] = '\0';
    extlib_check_append(message, digits);
}

/* `text` in double quotes, with quotes, backslashes and bytes outside
 * printable ASCII escaped. */
static inline void extlib_check_append_text(struct extlib_check_message* message,
                                            const char* text) {
    static const char hex[] = "0123456789abcdef";
    extlib_check_append(message, "\"");
    for (; *text; ++text) {
        const unsigned char byte = (unsigned char)*text;
        char escaped[5] = {'\\', (char)byte, '\0', '\0', '\0'};
        if (byte == '\n') {
            escaped[1] = 'n';
        } else if (byte < 0x20 || byte >= 0x7f) {
            escaped[1] = 'x';
            escaped[2] = hex[byte >> 4];
            escaped[3] = hex[byte & 0xf];
        } else if (byte != '"' && byte != '\\') {
            escaped[0] = (char)byte;
            escaped[1] = '\0';
        }
        extlib_check_append(message, escaped);
    }
    extlib_check_append(message, "\"");
}

/* Reports that the check `expression` failed, with `values`: "A is not B". */
static inline void extlib_check_report(struct extlib_check_message* values, const char* file,
                                       int line, const char* expression) {
    struct extlib_check_message message;
    message.length = 0;
    extlib_check_append(&message, expression);
    extlib_check_append(&message, " (");
    extlib_check_append(&message, values->text);
    extlib_check_append(&message, ")");
    guest_check_failed(file, line, message.text);
}

static inline void extlib_check_equal(long long actual, long long expected, const char* file,
                                      int line, const char* expression) {
    struct extlib_check_message values;
    if (actual == expected) {
        return;
    }
    values.length = 0;
    extlib_check_append_integer(&values, actual);
    extlib_check_append(&values, " is not ");
    extlib_check_append_integer(&values, expected);
    extlib_check_report(&values, file, line, expression);
}

static inline void extlib_check_text_equal(const char* actual, const char* expected,
                                           const char* file, int line, const char* expression) {
    struct extlib_check_message values;
    const char* a = actual;
    const char* b = expected;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    if (*a == *b) {
        return;
    }
    values.length = 0;
    extlib_check_append_text(&values, actual);
    extlib_check_append(&values, " is not ");
    extlib_check_append_text(&values, expected);
    extlib_check_report(&values, file, line, expression);
}

#endif
