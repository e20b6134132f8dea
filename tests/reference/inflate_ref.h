/* The plain zlib/DEFLATE decoder, kept in the tests as the reference that
 * the library's table-driven decoder (inflate_decompress) is tested
 * against: codes read one bit at a time through count and symbol arrays,
 * input exhaustion taken by a non-local jump. It obeys exactly the rules
 * of inflate_decompress (same entry checks, same lenient format-error
 * outcome, same measure mode). Built into the test programs, the benchmark
 * and the fuzz target that use it (tests/reference/inflate_ref.cpp); not
 * part of the shared library.
 */
#ifndef QUARVEL_INFLATE_REF_H
#define QUARVEL_INFLATE_REF_H

#include <stdint.h>

int inflate_ref_decompress(const unsigned char *in, uint64_t in_len, unsigned char *out, uint64_t out_cap,
                           uint64_t *out_len) noexcept;

#endif
