#pragma once
#include <maya/MFnMesh.h>
