#pragma once
#include <cstddef>

// Files built into the library from libjdevices/resources, looked up by file
// name ("KWAD.PNG"). Returns none for an unknown name; size gets the length.
const unsigned char *jd_resource_find(const char *name, size_t *size);
