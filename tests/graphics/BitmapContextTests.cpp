#include <gtest/gtest.h>

#include "GraphicsTestSupport.h"
#include "platform/graphics/BitmapContext.h"
