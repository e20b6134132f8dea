/* dict_is_dead read as two plain passes: the tests' reference for the
 * library's one-pass reading (tests/reference/dead_ref.cpp). 1 when the
 * text is dead, as dict_is_dead judges it.
 */
#ifndef QUARVEL_DEAD_REF_H
#define QUARVEL_DEAD_REF_H

#include <stdint.h>

int dict_is_dead_ref(const char *text, int64_t len);

#endif
