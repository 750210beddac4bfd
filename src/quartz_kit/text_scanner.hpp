// Declarations of quartz_kit.text_scanner.
#pragma once

#include "frame.hpp"
