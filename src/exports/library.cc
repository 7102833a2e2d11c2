// libkdxserviceif: the layers are linked in whole; this file only gives the shared library
// a translation unit of its own.
#include "kdx/KDXServiceIF.h"
