// VQAPI: conversion, file, window and plane-geometry helpers shared by the
// machine's programs. Exported names, argument order and result codes are a
// published interface: other programs link against them unchanged.
#pragma once

#include <cwchar>

#if defined(__GNUC__)
#define VQAPI_EXPORT __attribute__((visibility("default")))
#else
#define VQAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Marks the library initialised; the geometry, window and binary file
// functions answer -101 (or a null handle) until it has been called.
VQAPI_EXPORT int VQ_DLLInit(void);

// Narrow text in the system's code set to a new wide text. Null gives null.
// The caller releases the result with delete[].
VQAPI_EXPORT wchar_t* VQ_Datas_MultiToWide(const char* text);

// Wide text to a new narrow text in the system's code set. Null gives null.
// The caller releases the result with delete[].
VQAPI_EXPORT char* VQ_Datas_WideToMulti(const wchar_t* text);

#ifdef __cplusplus
}
#endif
