/*
 * Holds the one definition of the program-wide verbose flag, initially off.
 */
#include "common/verbose.h"

bool verbose = false;
