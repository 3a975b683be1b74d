/* Calls the examples' parse_number, which catches what std::stoi throws and
 * reports it in the guest word it is given. */
#include "check.h"
#include "extlib_imports.h"

int main(void) {
    int failed = -1;
    EXTLIB_CHECK(parse_number("42", &failed) == 42 && failed == 0);
    EXTLIB_CHECK(parse_number("forty-two", &failed) == 0 && failed == 1);
    failed = -1;
    EXTLIB_CHECK(parse_number("99999999999", &failed) == 0 && failed == 1);
    return 0;
}
