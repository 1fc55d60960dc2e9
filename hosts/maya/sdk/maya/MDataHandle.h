#pragma once
#include <maya/MDataBlock.h>
