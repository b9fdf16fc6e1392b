#pragma once
// Building a boot image: who built it (image_identity.h), its checked input
// and layout (image_plan.h), and writing it (image_write.h).
#include "image_identity.h"
#include "image_plan.h"
#include "image_write.h"
