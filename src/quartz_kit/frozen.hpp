// Declarations of quartz_kit.frozen.
#pragma once

#include "utils.hpp"
