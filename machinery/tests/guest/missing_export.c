/* Imports a function that no library exports. */
#include "extlib_guest.h"

EXTLIB_IMPORT(int, no_such_export, (int value));

int main(void) { return no_such_export(1); }
