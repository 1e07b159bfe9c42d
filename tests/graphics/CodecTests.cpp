#include <gtest/gtest.h>

#include "platform/graphics/ImageCodecs.h"
