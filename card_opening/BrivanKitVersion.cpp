/*
 * Defines both version constants from configuration macros; the included header gives them
 * external linkage.
 */
#include "card_opening/BrivanKitVersion.h"

#include "BrivanKitVersionConfig.h"

extern "C" {
const double BrivanKitVersionNumber = BRIVANKIT_VERSION_NUMBER;
const unsigned char BrivanKitVersionString[] = "@(#)PROGRAM:BrivanKit  PROJECT:BrivanKit-" BRIVANKIT_VERSION_STRING "\n";
}
