/*
 * Starts an image's whole buffer as erased flash, before any load.
 */
#include "common/image.h"

#include <cstring>

Image::Image() { std::memset(mem, 0xFF, sizeof mem); }
