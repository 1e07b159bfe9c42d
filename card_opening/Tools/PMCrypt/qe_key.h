/* Key routines of the request credentials (plain C, exported).
 *
 * qe_get_key fills a 16-byte key from two NUL-terminated strings and a time in milliseconds:
 *   1. h1 = qe_hash_code(first), h2 = qe_hash_code(second); an absent (NULL) string hashes as "".
 *   2. With tl = the low and th = the high 32 bits of the time:
 *        A = ((h1 ^ th) << 32) | (tl ^ h2)
 *        B = ((h2 ^ rotl32(tl, 7)) << 32) | (h1 ^ ~tl)
 *   3. A and B are written big-endian and interleaved: key[2i] = byte i of A, key[2i+1] = byte i of B.
 * qe_hash_code is the polynomial rolling hash h = h * M + byte (unsigned 32-bit, wrapping), started
 * at the first byte; "" hashes to 0. M is the "BVKCipherHashMultiplier" setting (default 31). The
 * card-opening service derives keys the same way with the same setting.
 *
 * compute_len rounds a length up to a multiple of 16 (0 stays 0); lengths above 0xFFFFFFF0, which
 * cannot be rounded up in 32 bits, give 0xFFFFFFF0 (callers refuse such lengths). qe_swich_endian reverses the
 * eight bytes of a value; is_big_endian is always 0 (the kit runs little-endian).
 * All routines are reentrant. */
#pragma once

#include <stdint.h>

#include "kit/BrivanKitExport.h"

#ifdef __cplusplus
extern "C" {
#endif

BRIVAN_EXPORT void qe_get_key(unsigned char key[16], const char* first, const char* second, uint64_t timeMillis);
BRIVAN_EXPORT uint32_t qe_hash_code(const char* text);
BRIVAN_EXPORT uint32_t compute_len(uint32_t length);
BRIVAN_EXPORT uint64_t qe_swich_endian(uint64_t value);
BRIVAN_EXPORT int is_big_endian(void);

#ifdef __cplusplus
}
#endif
