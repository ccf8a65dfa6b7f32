// The precompiled header of every unit-test binary: the test framework and the
// standard headers most test files include. One compiled copy serves every
// test target, so each test file skips parsing them again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
