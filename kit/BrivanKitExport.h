// Marks what the kit's shared library exports; everything else stays inside it.
#pragma once

#define BRIVAN_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define BRIVAN_EXTERN_C extern "C"
#else
#define BRIVAN_EXTERN_C extern
#endif
