#pragma once
#include <maya/MArrays.h>
