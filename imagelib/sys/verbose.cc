/*
 * Defines the one flag that the whole process shares.
 */
#include "imagelib/sys/verbose.h"

bool verbose = false;
