// Module factory: creates a processing module by id and takes it through open and initialize;
// tears it down again.
#pragma once

#include <cstdint>

#include "graph/internal/KtlModule.h"

// Factory error numbers (application errors, base 0).
constexpr int32_t KTL_ERR_MODULE_ID = 7;    // "Module Id invalid"
constexpr int32_t KTL_ERR_MODULE_ALLOC = 8; // "Module allocation"

// Creates the module for `id` (3000 KtlAudioFileIn, 8000 KtlHDEncoder, 12000 KtlEncFileOut,
// 13000 KtlAAFFile, 14000 KtlBranchPt, 15000 KtlDownmixSatFile),
// calls open(openData) and then initialize(initData). On success returns 0 with `module` set
// (state 3). On failure the module is uninitialised, closed and deleted, `module` is null
// and the error number is returned: 7 for an unknown id, 8 when memory runs out (after printing
// "Error: module allocation" and the allocator's text), or the module's own error.
int32_t moduleObjCreate(uint32_t id, KtlModule*& module, KtlModuleData* initData, KtlModuleData* openData);

// Uninitialises, closes and deletes a module; a null module is ignored. Returns 0.
int32_t moduleObjDestroy(KtlModule* module);
