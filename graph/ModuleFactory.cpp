/*
 * Maps a module id to its concrete class and runs the module through open and initialize, or back
 * through uninitialize and close before deletion. Errors arrive both as return codes and as thrown
 * values, and creation turns them into one returned number. The caller gets a module pointer only
 * together with the code 0.
 */
#include "graph/ModuleFactory.h"

#include <cstdio>
#include <exception>
#include <new>

#include "graph/GraphReport.h"
#include "graph/KtlAAFFile.h"
#include "graph/KtlAudioFileIn.h"
#include "graph/KtlBranchPt.h"
#include "graph/KtlDownmixSatFile.h"
#include "graph/KtlEncFileOut.h"
#include "graph/KtlHDEncoder.h"

namespace {

KtlModule* createById(uint32_t id) {
    switch (id) {
    case KTL_MODULE_AUDIOFILEIN:
        return new KtlAudioFileIn();
    case KTL_MODULE_HDENCODER:
        return new KtlHDEncoder();
    case KTL_MODULE_ENCFILEOUT:
        return new KtlEncFileOut();
    case KTL_MODULE_AAFFILE:
        return new KtlAAFFile();
    case KTL_MODULE_BRANCHPT:
        return new KtlBranchPt();
    case KTL_MODULE_DMIXSATFILE:
        return new KtlDownmixSatFile();
    default:
        return nullptr;
    }
}

} // namespace

int32_t moduleObjCreate(uint32_t id, KtlModule*& module, KtlModuleData* initData, KtlModuleData* openData) {
    module = nullptr;
    KtlModule* m = nullptr;
    // Clears the caller's reference together with the local pointer, so a failed creation never
    // leaves it pointing at a deleted module.
    auto discard = [&]() {
        delete m;
        m = nullptr;
        module = nullptr;
    };
    try {
        m = createById(id);
        if (m == nullptr) return KTL_ERR_MODULE_ID;
        module = m;
        int32_t rc = m->open(openData);
        if (rc != 0) {
            discard();
            return rc;
        }
        rc = m->initialize(initData);
        if (rc != 0) {
            // Undone in reverse order while the object is still whole, so the virtual calls reach
            // the concrete module's own versions.
            m->uninitialize();
            m->close();
            discard();
            return rc;
        }
        return 0;
    } catch (KtlError e) {
        discard();
        return e;
    } catch (long e) {
        // Needs its own handler because a catch clause does no integer conversion: a thrown long
        // would not match KtlError.
        discard();
        return static_cast<int32_t>(e);
    } catch (const std::bad_alloc& e) {
        discard();
        char text[256];
        std::snprintf(text, sizeof text, "Error: module allocation\n%s\n", e.what());
        graphreport::Report(KTL_ERR_MODULE_ALLOC, text);
        return KTL_ERR_MODULE_ALLOC;
    }
}

int32_t moduleObjDestroy(KtlModule* module) {
    if (module == nullptr) return 0;
    module->uninitialize();
    module->close();
    delete module;
    return 0;
}
