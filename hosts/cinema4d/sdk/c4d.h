#pragma once
// The plug-in interface of the host (stand-in).
#include "c4d_basecontainer.h"
#include "c4d_nodedata.h"
#include "c4d_objects.h"
#include "c4d_plugin.h"
#include "c4d_string.h"
#include "c4d_types.h"
