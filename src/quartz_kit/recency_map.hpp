// Declarations of quartz_kit.recency_map.
#pragma once

#include "frame.hpp"
