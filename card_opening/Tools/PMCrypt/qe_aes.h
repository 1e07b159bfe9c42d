/* AES-128-CBC of the request credentials (plain C, exported), with no padding: the length must be
 * a multiple of 16 (callers zero-pad first with compute_len); a trailing partial block is left as
 * it is in the output.
 *
 * The initialisation vector in force is the "BVKCipherIV" setting (32 hexadecimal digits) shared with
 * the card-opening service. NOTE: `iv` is only the default, the setting's built-in value; it does not
 * change when the setting does. A setting that is not 16 bytes of hex is reported once (a warning line)
 * and the default used in its place. */
#pragma once

#include <stdint.h>

#include "kit/BrivanKitExport.h"

#ifdef __cplusplus
extern "C" {
#endif

BRIVAN_EXPORT extern const unsigned char iv[16];

BRIVAN_EXPORT void qe_encrypt(unsigned char* out, const unsigned char* in, unsigned int length, const unsigned char key[16]);
BRIVAN_EXPORT void qe_decrypt(unsigned char* out, const unsigned char* in, unsigned int length, const unsigned char key[16]);

#ifdef __cplusplus
}
#endif
