// The kit's version, as a number and as text.
#pragma once

#include "kit/BrivanKitExport.h"

BRIVAN_EXTERN_C BRIVAN_EXPORT const double BrivanKitVersionNumber;
BRIVAN_EXTERN_C BRIVAN_EXPORT const unsigned char BrivanKitVersionString[];
