/*
 * Gives the kit's code one shared way to its resource bundle.
 */
#include "card_opening/Tools/BVKBundle.h"

namespace brivan {

std::shared_ptr<platform::Bundle> bvkBundle() { return platform::Bundle::kit(); }

}  // namespace brivan
