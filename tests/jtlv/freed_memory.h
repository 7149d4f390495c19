#pragma once
// Looks into every block the program gives back through operator delete
// while armed, and counts those that still hold a given byte string: a
// container that grew or failed half-way with card data in it shows up here.
// The test program's operator new / delete are replaced (malloc and free
// underneath) so the check sees each block just before it goes; blocks taken
// and given back through malloc and free directly are not seen.
#include <cstddef>
#include <string>

namespace freed_memory {

// Arms the check for this needle (a copy is kept); disarm with "".
void watch(const std::string &needle);
// Blocks freed since watch() that held the needle.
int hits();

}  // namespace freed_memory
