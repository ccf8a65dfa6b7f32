// Version information: the four version values of a program file (file
// version, product version, platform, special build), or the library's own.
//
// The library carries its own values as version records in its section
// "orv_version": each record is the marker "#[%]ORV", one of the keys
// "FileVersion: ", "ProductVersion: ", "Platform: ", "SpecialBuild: " and the
// value, NUL-terminated. The out texts are fresh copies (malloc) that the
// caller frees with free().
#pragma once

#include "text/orvtypes.h"

#define ENQ_VERSION_SECTION "orv_version"
#define ENQ_VERSION_MARKER "#[%]ORV"
#define ENQ_VERSION_RECORD_MAX 127  // bytes of a record after its marker

// The records of the file's section "orv_version" (an ELF file's version
// resource): 1 when all four values were found, else 0 with all outs null.
ORV_API int EnqGetVersionResource(const char* path, char** fileVersion, char** productVersion, char** platform,
                                  char** specialBuild);
// Without a path the library's own values; else the file's section, else
// a scan of the whole file for records. 1 when all four were found, else 0
// with all outs null.
ORV_API int EnqGetVersionInfo(const char* path, char** fileVersion, char** productVersion, char** platform,
                              char** specialBuild);
