#pragma once
// The account the program runs as: declared with the process's other identity facts.
#include "HarbinodePlatform/System/ProcessIdentity.hpp"
