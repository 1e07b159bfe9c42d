/* AES-128-CBC of the request credentials (plain C, exported), with no padding: the length must be
 * a multiple of 16 (callers zero-pad first with compute_len); a trailing partial block is left as
 * it is in the output.
 *
 * The initialisation vector is the "BVKCipherIV" setting (32 hexadecimal digits) shared with the
 * card-opening service; `iv` holds its built-in value, which is the setting's default and is used
 * whenever the setting does not hold 16 bytes of hex. */
#pragma once

#include <stdint.h>

#include "card_opening/BrivanKitExport.h"

#ifdef __cplusplus
extern "C" {
#endif

BRIVAN_EXPORT extern const unsigned char iv[16];

BRIVAN_EXPORT void qe_encrypt(unsigned char* out, const unsigned char* in, unsigned int length, const unsigned char key[16]);
BRIVAN_EXPORT void qe_decrypt(unsigned char* out, const unsigned char* in, unsigned int length, const unsigned char key[16]);

#ifdef __cplusplus
}
#endif
